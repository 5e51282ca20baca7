package main

import (
	"bufio"
	"net"
	"os"
	"path/filepath"
	"testing"
	"time"
)

func script(t *testing.T, text string) []step {
	path := filepath.Join(t.TempDir(), "script")
	if err := os.WriteFile(path, []byte(text), 0o600); err != nil {
		t.Fatal(err)
	}
	steps, err := load(path)
	if err != nil {
		t.Fatal(err)
	}
	return steps
}

// What follows a wait comes only once the visitor typed it, a pause lasts at
// least as long as the script says, and the connection ends with the script.
func TestReplayWaitsPausesAndEnds(t *testing.T) {
	steps := script(t, "send 6869\nread 3\nsend 21\nline\npause 50000000\nsend 6f6b\nkey\nsend 2e\n")
	server, client := net.Pipe()
	go replay(server, steps)
	in := bufio.NewReader(client)
	expect := func(want string) {
		t.Helper()
		got := make([]byte, len(want))
		if _, err := in.Read(got); err != nil || string(got) != want {
			t.Fatalf("got %q (%v), want %q", got, err, want)
		}
	}
	// Nothing comes while the script waits for the visitor.
	quiet := func() {
		t.Helper()
		client.SetReadDeadline(time.Now().Add(30 * time.Millisecond))
		if n, _ := in.Read(make([]byte, 1)); n > 0 {
			t.Fatal("bytes came before the visitor typed what the script waits for")
		}
		client.SetDeadline(time.Now().Add(5 * time.Second))
	}
	expect("hi")
	quiet()
	client.Write([]byte("ab"))
	quiet()
	client.Write([]byte("c"))
	expect("!")
	quiet()
	client.Write([]byte("Jan"))
	quiet()
	sent := time.Now()
	client.Write([]byte("\r"))
	expect("ok")
	if waited := time.Since(sent); waited < 50*time.Millisecond {
		t.Fatalf("the pause lasted %v of its 50 ms", waited)
	}
	quiet()
	client.Write([]byte(" "))
	expect(".")
	if _, err := in.ReadByte(); err == nil {
		t.Fatal("the connection stayed open after the script's end")
	}
}

func TestScriptsThatDoNotLoad(t *testing.T) {
	for _, text := range []string{"jump 3\n", "send 6g\n", "pause soon\n", "read\n"} {
		path := filepath.Join(t.TempDir(), "script")
		os.WriteFile(path, []byte(text), 0o600)
		if _, err := load(path); err == nil {
			t.Errorf("%q loaded", text)
		}
	}
}
