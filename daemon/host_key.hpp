#pragma once
// The daemon's SSH host key: made at first start, kept in its state folder,
// so that visitors' clients recognise the host from one start to the next.

#include <libssh/libssh.h>

#include <string>

namespace zepmorl::daemon {

// The ed25519 key in path, made there (readable by the daemon alone) when
// there is none. Throws std::runtime_error.
ssh_key load_or_make_host_key(const std::string& path);
// The key's fingerprint as ssh shows it to a first visitor: "SHA256:" and base64.
std::string fingerprint_of(ssh_key key);

}  // namespace zepmorl::daemon
