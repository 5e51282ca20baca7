/*
 * Plays a fixed exchange in which only the callsign and name vary; no link is opened. The command
 * is typed on row 18, rows 1 to 3 act as a monitor that is overwritten in place, and the
 * conversation builds up from row 5 down and stays. It draws over what run_terminal_screen left,
 * so that scene must come first.
 */
#include "console/cp437.hpp"
#include "scenes/scenes.hpp"

namespace zepmorl {

void run_scripted_connection(Console& console, const Pause& pause, const std::string& callsign,
                             const std::string& name) {
  // The pause count, set anew as the link's pace changes.
  float pause_length = 300000;
  pause(pause_length);
  // The connect command, typed one letter per pause; column 2 keeps the screen's blank.
  console.move_cursor(18, 1);
  console.write_line("c"_cp);
  pause(pause_length);
  console.move_cursor(18, 3);
  console.write_line("q"_cp);
  pause(pause_length);
  console.move_cursor(18, 4);
  console.write_line("d"_cp);
  pause(pause_length);
  console.move_cursor(18, 5);
  console.write_line("3"_cp);
  pause(pause_length);
  console.move_cursor(18, 6);
  console.write_line("v"_cp);
  pause(pause_length);
  console.move_cursor(18, 7);
  console.write_line("t"_cp);
  pause(pause_length);
  console.move_cursor(18, 8);
  console.write_line("w"_cp);
  // Floats of this size lie 1/64 apart, so this is the very next one above 252000 and not the same
  // count.
  pause_length = 252000.015625f;
  pause(pause_length);

  // The name goes on the row of marks in that row's own colours, filling columns 3 to 8 between
  // the marks at 1 and 11.
  console.set_colors(15, 1);
  console.move_cursor(17, 3);
  console.write_line("QD3VTW"_cp);
  console.set_colors(15, 0);
  console.move_cursor(1, 1);
  // The callsign is put in capitals at each use, while the name is shown as it was typed.
  console.write_text(to_upper(callsign));
  console.write_line(" to QD3VTW ctl SABM+"_cp);
  pause_length = 400000;
  pause(pause_length);
  console.move_cursor(2, 1);
  console.write_text("QD3VTW to "_cp);
  console.write_text(to_upper(callsign));
  console.write_line(" ctl UA-"_cp);
  console.set_colors(11, 0);
  console.move_cursor(5, 1);
  console.write_line("(1) CONNECTED to QD3VTW"_cp);
  console.set_colors(15, 0);
  pause_length = 952000;
  pause(pause_length);

  // The monitor is scrolled by hand: the UA line is written again on row 1, and the I00 line takes
  // its old place on row 2.
  console.move_cursor(2, 1);
  console.write_text("QD3VTW to "_cp);
  console.write_text(to_upper(callsign));
  console.write_line(" ctl I00^ pid F0 len=029"_cp);
  console.move_cursor(1, 1);
  console.write_text("QD3VTW to "_cp);
  console.write_text(to_upper(callsign));
  // This line is two characters shorter than the SABM+ line under it, so without the trailing
  // blanks "M+" would stay behind.
  console.write_line(" ctl UA-                "_cp);
  console.move_cursor(3, 1);
  console.write_line("Moment, TNC Word Geladen...."_cp);
  // The same message again for the conversation, where it remains after row 3 is blanked.
  console.set_colors(10, 0);
  console.move_cursor(6, 1);
  console.write_line("Moment, TNC Word Geladen...."_cp);
  pause_length = 952000;
  pause(pause_length);

  console.move_cursor(1, 1);
  console.write_line("                                                "_cp);
  console.move_cursor(2, 1);
  console.write_line("                                                "_cp);
  console.move_cursor(3, 1);
  console.write_line("                                                "_cp);
  console.set_colors(15, 0);
  console.move_cursor(1, 1);
  console.write_text("Hoi "_cp);
  console.write_text(name);
  console.write_line(","_cp);
  console.move_cursor(3, 1);
  console.write_line("Welkom op mijn Pms te Hoxdam"_cp);
  // No pause separates the greeting from these blanks, so the long wait below is spent with the
  // welcome on row 3.
  console.move_cursor(1, 1);
  console.write_line("                             "_cp);
  // A separate constant, so that pause_length is still 952000 for the pauses after this one.
  const float pause_length_2 = 1219882;
  pause(pause_length_2);
  console.move_cursor(2, 1);
  console.write_line("Welkom op mijn Pms te Hoxdam      "_cp);
  // Row 3 is blanked before reuse: a six-letter callsign makes a line of 25 characters, too short
  // to cover the 28 of the welcome.
  console.move_cursor(3, 1);
  console.write_line("                                                             "_cp);
  console.move_cursor(3, 1);
  console.write_text(to_upper(callsign));
  console.write_line(" TO QD3VTW ctl RR3v"_cp);
  console.set_colors(10, 0);
  console.move_cursor(7, 1);
  console.write_line("[ZEPM-143b-BFMH$]"_cp);
  console.move_cursor(9, 1);
  console.write_text("Hoi "_cp);
  console.write_text(name);
  console.write_line(","_cp);
  console.move_cursor(11, 1);
  console.write_line("Welkom op mijn Pms te Hoxdam"_cp);
  pause(pause_length);
  // No text is written between these two pauses, so they add up to one wait of twice 952000.
  console.set_colors(15, 0);
  pause(pause_length);

  console.move_cursor(3, 1);
  console.write_line("                                                  "_cp);
  console.move_cursor(1, 1);
  console.write_line("Er is geen Post voor je."_cp);
  console.move_cursor(2, 1);
  console.write_line("ZepMorl 1.43b PMS (B,K,I,L,N,PG,R,S,T,V,YD,YU,W,XR,?,@) =>"_cp);
  pause(pause_length);
  console.move_cursor(3, 1);
  console.set_colors(0, 0);
  console.write_line("                                               "_cp);
  console.move_cursor(3, 1);
  // Colour 0 on 0 is for the blanks only; the callsign would be invisible if it were not set back
  // here.
  console.set_colors(15, 0);
  console.write_text(to_upper(callsign));
  console.write_line(" TO QD3VTW ctl RR4v"_cp);
  console.set_colors(10, 0);
  console.move_cursor(13, 1);
  console.write_line("Er is geen Post voor je."_cp);
  // The scene ends without a pause and with colour 10 set; run_closing sets its own colours before
  // it waits for a key.
  console.move_cursor(15, 1);
  console.write_line("ZepMorl 1.43b PMS (B,K,I,L,N,PG,R,S,T,V,YD,YU,W,XR,?,@) =>"_cp);
}

}  // namespace zepmorl
