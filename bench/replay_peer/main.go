// The load benchmark's baseline: the cheapest show server there is. It holds
// no show, only a visit's bytes as the daemon sent them (recorded by the
// benchmark), and replays them to each visitor on a goroutine of its own, with
// the same pauses, waiting where the daemon waited for the visitor.
//
//	zepmorl-replay-peer ADDRESS SCRIPT
//
// SCRIPT holds a step a line: "send HEX", "pause NANOSECONDS", "read N" (the
// client's N bytes of option answers), "line" (up to a carriage return),
// "key" (any one byte).
package main

import (
	"bufio"
	"encoding/hex"
	"fmt"
	"io"
	"net"
	"os"
	"strconv"
	"strings"
	"time"
)

type step struct {
	kind  string
	bytes []byte
	count int64
}

func load(path string) ([]step, error) {
	text, err := os.ReadFile(path)
	if err != nil {
		return nil, err
	}
	var steps []step
	for _, line := range strings.Split(strings.TrimSpace(string(text)), "\n") {
		kind, arg, _ := strings.Cut(line, " ")
		s := step{kind: kind}
		switch kind {
		case "send":
			s.bytes, err = hex.DecodeString(arg)
		case "pause", "read":
			s.count, err = strconv.ParseInt(arg, 10, 64)
		case "line", "key":
		default:
			err = fmt.Errorf("no such step: %q", kind)
		}
		if err != nil {
			return nil, err
		}
		steps = append(steps, s)
	}
	return steps, nil
}

func replay(conn net.Conn, steps []step) {
	defer conn.Close()
	in := bufio.NewReaderSize(conn, 64)
	due := time.Now()
	for _, s := range steps {
		var err error
		switch s.kind {
		case "send":
			_, err = conn.Write(s.bytes)
		case "pause":
			// Against a schedule, as the daemon's deadlines, so that pauses do not drift.
			due = due.Add(time.Duration(s.count))
			time.Sleep(time.Until(due))
		case "read":
			_, err = io.CopyN(io.Discard, in, s.count)
		case "line":
			for _, err = in.ReadSlice('\r'); err == bufio.ErrBufferFull; {
				_, err = in.ReadSlice('\r')
			}
		case "key":
			_, err = in.ReadByte()
		}
		if err != nil {
			return
		}
		if s.kind == "read" || s.kind == "line" || s.kind == "key" {
			due = time.Now()
		}
	}
}

func main() {
	if len(os.Args) != 3 {
		fmt.Fprintln(os.Stderr, "usage: zepmorl-replay-peer ADDRESS SCRIPT")
		os.Exit(2)
	}
	steps, err := load(os.Args[2])
	if err == nil && len(steps) == 0 {
		err = fmt.Errorf("no steps")
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, "zepmorl-replay-peer:", os.Args[2]+":", err)
		os.Exit(1)
	}
	listener, err := net.Listen("tcp", os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, "zepmorl-replay-peer:", err)
		os.Exit(1)
	}
	for {
		conn, err := listener.Accept()
		if err != nil {
			time.Sleep(10 * time.Millisecond) // out of descriptors, say: the visitors playing go on
			continue
		}
		go replay(conn, steps)
	}
}
