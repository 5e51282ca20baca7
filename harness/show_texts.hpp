#pragma once
// The show's texts and timings as a watcher from outside knows them, for the
// tests and benchmarks that run the built programs: the prompts it waits at,
// the answers they give it, the credit line it ends on, how long it plays.

#include <chrono>

namespace zepmorl::harness {

// The two prompts, up to their colon: the echo of the answer follows after a blank.
inline constexpr char callsign_prompt[] = "ZEPMORL.CFG is Damaged! Please Enter Your Callsign:";
inline constexpr char name_prompt[] = "ZEPMORL.USR is Damaged! Please Enter Your Name:";

// A callsign and a name, each with its Enter.
inline constexpr char answers[] = "pa3xyz\rJan\r";
// The same, and the key that ends the show typed ahead of its last wait.
inline constexpr char answers_and_key[] = "pa3xyz\rJan\r ";

// The one line the program leaves on the cleared screen.
inline constexpr char credit_line[] = "ZEP MORL simulatie, geschreven door QF2KLR te Hoxdam";

// The pauses of the whole show, 10531882 passes of 2 us: no played show ends sooner.
inline constexpr std::chrono::microseconds show_length{21063764};

}  // namespace zepmorl::harness
