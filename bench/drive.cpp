/*
 * Turns a recorded show into offsets in the output stream, then types the show's keys against
 * them. make_plan adds up the byte counts in the order of the recorded calls; drive walks that
 * plan once and takes its arrival times from the PtyOutput it shares with its caller. A count that
 * does not come in time clears as_planned and the run goes on, so callers must look at that flag
 * before they rely on the times.
 */
#include "bench/drive.hpp"

#include <unistd.h>

#include <algorithm>
#include <limits>

namespace zepmorl::bench {

Plan make_plan(const ShowRecord& record, const std::vector<std::size_t>& frame_bytes, std::size_t enter_bytes,
               std::size_t leave_bytes) {
  Plan plan;
  std::size_t offset = enter_bytes;
  bool awaiting_answer = false;
  for (const DeviceCall& call : record.calls) {
    switch (call.kind) {
      case DeviceCall::Kind::present: {
        offset += frame_bytes[static_cast<std::size_t>(call.frame)];
        if (plan.first_frame_end == 0 && offset > enter_bytes) plan.first_frame_end = offset;
        // A frame that sends no bytes is no answer; the next one that does is taken. With ready at
        // 120 and a frame of 5 bytes, answer_end becomes 125.
        if (awaiting_answer && offset > plan.keys.back().ready) {
          plan.keys.back().answer_end = offset;
          awaiting_answer = false;
        }
        break;
      }
      case DeviceCall::Kind::beep:
        plan.bells.push_back(offset);
        ++offset;
        break;
      case DeviceCall::Kind::key_wait:
        // No frame with bytes came between two waits: the earlier key's answer ends here, bells
        // included.
        if (awaiting_answer) plan.keys.back().answer_end = offset;
        plan.keys.push_back({call.keys.front(), offset, offset});
        awaiting_answer = true;
        break;
      case DeviceCall::Kind::pause:
        break;
    }
  }
  plan.total = offset + leave_bytes;
  return plan;
}

namespace {
constexpr auto patience = std::chrono::seconds(60);
// Before each key, as a typist would: the program is blocked in its wait by then.
constexpr auto settle = std::chrono::milliseconds(20);
constexpr std::size_t everything = std::numeric_limits<std::size_t>::max();
}  // namespace

DriveTimes drive(PtyOutput& out, int master, const Plan& plan, const std::function<void()>& at_closing) {
  DriveTimes times;
  times.as_planned &= out.wait_for_total(1, Clock::now() + patience);
  times.first_byte = out.arrival(0);
  times.as_planned &= plan.first_frame_end > 0 && out.wait_for_total(plan.first_frame_end, Clock::now() + patience);
  times.first_frame = out.arrival(std::max<std::size_t>(plan.first_frame_end, 1) - 1);

  for (std::size_t k = 0; k < plan.keys.size(); ++k) {
    const Plan::KeyStep& step = plan.keys[k];
    times.as_planned &= out.wait_for_total(step.ready, Clock::now() + patience);
    if (k + 1 == plan.keys.size()) {
      times.closing = out.arrival(step.ready - 1);
      at_closing();
    }
    // No output reaches this total, so the wait merely lets the time pass.
    out.wait_for_total(everything, Clock::now() + settle);
    const std::size_t before = out.total();
    KeyTiming timing{step.key, Clock::now(), {}, {}};
    const char ch = static_cast<char>(step.key.ch);
    if (::write(master, &ch, 1) != 1) times.as_planned = false;
    times.as_planned &= out.wait_for_total(before + 1, Clock::now() + patience);
    timing.first_byte = out.arrival(before);
    times.as_planned &= out.wait_for_total(step.answer_end, Clock::now() + patience);
    // Ends lie one past the last byte, hence the - 1.
    timing.complete = out.arrival(step.answer_end - 1);
    times.keys.push_back(timing);
  }
  times.as_planned &= out.wait_for_end(Clock::now() + patience);
  if (!plan.bells.empty()) times.first_bell = out.arrival(plan.bells.front());
  times.as_planned &= out.total() == plan.total;
  return times;
}

}  // namespace zepmorl::bench
