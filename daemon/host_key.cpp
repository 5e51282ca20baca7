#include "daemon/host_key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace zepmorl::daemon {

namespace {

std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// On the disk, not only in the page cache: a power cut after the rename must
// not leave an empty key, which would stop the next start.
bool synced(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

}  // namespace

ssh_key load_or_make_host_key(const std::string& path) {
  ssh_key key = nullptr;
  if (access(path.c_str(), F_OK) == 0) {
    if (ssh_pki_import_privkey_file(path.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK)
      throw std::runtime_error("cannot read the host key " + path);
    if (ssh_key_type(key) != SSH_KEYTYPE_ED25519) {
      ssh_key_free(key);
      throw std::runtime_error("the host key " + path + " is not an ed25519 key");
    }
    return key;
  }
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK) throw std::runtime_error("cannot make a host key");
  // Written aside and renamed: a start cut short leaves no half a key behind.
  const std::string aside = path + ".new";
  const mode_t before = umask(077);
  const int rc = ssh_pki_export_privkey_file(key, nullptr, nullptr, nullptr, aside.c_str());
  umask(before);
  if (rc != SSH_OK || !synced(aside) || std::rename(aside.c_str(), path.c_str()) != 0 || !synced(folder_of(path))) {
    std::remove(aside.c_str());
    ssh_key_free(key);
    throw std::runtime_error("cannot write the host key " + path);
  }
  return key;
}

std::string fingerprint_of(ssh_key key) {
  unsigned char* hash = nullptr;
  size_t length = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length) != SSH_OK) return "unknown";
  char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length);
  ssh_clean_pubkey_hash(&hash);
  if (!text) return "unknown";
  std::string fingerprint(text);
  ssh_string_free_char(text);
  return fingerprint;
}

}  // namespace zepmorl::daemon
