/*
 * Reads /proc afresh on every call and turns its text into numbers and lists of pids. The figures
 * from stat go through one parser that numbers fields from the state on, and the others read their
 * own files. A process can end between two reads, so the readers report a failed one as -1 or an
 * empty list. A sample is made of several such reads in a row, so its figures lie close together
 * but are not of one instant.
 */
#include "harness/proc.hpp"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace zepmorl::harness {

namespace {

std::string proc_path(pid_t pid, std::string_view file) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(file);
}

// Empty once the process is gone, also when it goes between the open and the
// read (newer libstdc++ reports that read's ESRCH by throwing).
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  try {
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

// The numeric names in a /proc directory.
std::vector<pid_t> numbered_entries(const std::string& path) {
  std::vector<pid_t> ids;
  DIR* dir = opendir(path.c_str());
  if (!dir) return ids;
  // atol gives 0 for names such as "self" or "..", so the test for a positive id drops them.
  while (const dirent* entry = readdir(dir))
    if (const pid_t id = static_cast<pid_t>(std::atol(entry->d_name)); id > 0) ids.push_back(id);
  closedir(dir);
  return ids;
}

}  // namespace

std::vector<std::string> stat_fields(pid_t pid) {
  const std::string stat = read_text(proc_path(pid, "stat"));
  // The command name may hold spaces and parentheses; the fields after its last ')' do not.
  const auto name_end = stat.rfind(')');
  // The empty text of a process that is gone has no ')' either, and ends here.
  if (name_end == std::string::npos) return {};
  std::istringstream rest(stat.substr(name_end + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

long long cpu_ticks(pid_t pid) {
  const auto fields = stat_fields(pid);
  // utime and stime, fields 14 and 15 of stat.
  if (fields.size() < 13) return -1;
  // Index 0 holds field 3, so field n is at n - 3: 14 at 11 and 15 at 12.
  return std::atoll(fields[11].c_str()) + std::atoll(fields[12].c_str());
}

long long on_cpu_ns(pid_t pid) {
  const std::vector<pid_t> threads = numbered_entries(proc_path(pid, "task"));
  long long total = 0;
  bool any = false;
  for (pid_t thread : threads) {
    std::ifstream in(proc_path(pid, "task/" + std::to_string(thread) + "/schedstat"));
    long long ns = 0;
    // A thread that ended since the listing fails to read and is skipped; any tells a true total
    // of 0 from no reading at all.
    if (in >> ns) total += ns, any = true;
  }
  return any ? total : -1;
}

long long status_number(pid_t pid, std::string_view name) {
  // The newline in front lets the first line match like the rest, and keeps
  // "voluntary_ctxt_switches" from matching inside "nonvoluntary_ctxt_switches".
  const std::string status = "\n" + read_text(proc_path(pid, "status"));
  const auto at = status.find("\n" + std::string(name) + ":");
  // The 2 skips the newline and the colon: for "Threads" found at 0, parsing starts at 9, and
  // atoll passes over the blanks there.
  return at == std::string::npos ? -1 : std::atoll(status.c_str() + at + name.size() + 2);
}

std::vector<pid_t> processes_in_session(pid_t session) {
  std::vector<pid_t> found;
  for (pid_t pid : numbered_entries("/proc")) {
    const auto fields = stat_fields(pid);
    // The session is field 6 of stat, so index 3.
    if (fields.size() > 3 && std::atol(fields[3].c_str()) == session) found.push_back(pid);
  }
  return found;
}

std::vector<pid_t> children_of(pid_t pid) {
  std::ifstream in(proc_path(pid, "task/" + std::to_string(pid) + "/children"));
  std::vector<pid_t> found;
  for (pid_t child; in >> child;) found.push_back(child);
  return found;
}

ProcSample sample_process(pid_t pid) {
  ProcSample sample;
  sample.at = std::chrono::steady_clock::now();
  sample.cpu_ticks = cpu_ticks(pid);
  sample.on_cpu_ns = on_cpu_ns(pid);
  sample.switches = status_number(pid, "voluntary_ctxt_switches") + status_number(pid, "nonvoluntary_ctxt_switches");
  sample.hwm_kib = status_number(pid, "VmHWM");
  return sample;
}

}  // namespace zepmorl::harness
