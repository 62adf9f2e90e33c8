/*
 * Turns SNMP bindings into snmpsim record text, one "oid|tag|value" line each, and writes text to
 * disk. SnmprecText sorts the bindings with OIDLess, drops repeated OIDs and leaves out bindings
 * that SnmprecLine cannot express. WriteFileAtomically is independent of the format: it completes
 * a temporary file and then renames it over the target.
 */
#include "varnel/depot/snmprec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "varnel/snmp/value.h"

namespace varnel::depot {
namespace {

// snmpsim's tags: the BER type as a decimal number.
std::string Tag(uint8_t type) { return std::to_string(type); }

std::string Hex(const snmp::Bytes& bytes) { return fmt::format("{:02x}", fmt::join(bytes, "")); }

// Text that goes into a line as it is: printable ASCII, and no trailing blank (snmpsim
// strips the line).
bool Plain(const snmp::Bytes& bytes) {
  // Control bytes, DEL and bytes above it force the hex form. Empty text counts as plain.
  for (uint8_t b : bytes) {
    if (b < 0x20 || b >= 0x7f) return false;
  }
  return bytes.empty() || bytes.back() != ' ';
}

// The Opaque encoding of a float or double: the ASN.1 application tag of the type (the
// extension byte 0x9f, then the type), the length and the IEEE value in network order.
template <typename F, typename U>
std::string OpaqueHex(uint8_t type, F value) {
  // For the float 1.0 the bits are 3f800000 and the shifts run 24, 16, 8, 0, giving 9f, the type
  // byte, 04, 3f 80 00 00 on a host of either byte order.
  const U bits = std::bit_cast<U>(value);
  snmp::Bytes bytes{0x9f, type, static_cast<uint8_t>(sizeof(U))};
  for (int shift = static_cast<int>(sizeof(U) * 8) - 8; shift >= 0; shift -= 8) {
    bytes.push_back(static_cast<uint8_t>(bits >> shift));
  }
  return Hex(bytes);
}

std::string_view WithoutDot(std::string_view oid) {
  return oid.starts_with('.') ? oid.substr(1) : oid;
}

}  // namespace

// Gives nullopt for an unsupported type, or when the value held does not fit the type. The text
// "up" under .1.3.1 gives 1.3.1|4|up; a single newline byte gives 1.3.1|4x|0a, where x marks a hex
// value.
std::optional<std::string> SnmprecLine(const snmp::VarBind& vb) {
  const std::string_view oid = WithoutDot(vb.name);
  const auto line = [&](uint8_t tag, std::string_view suffix, std::string_view value) {
    return fmt::format("{}|{}{}|{}", oid, Tag(tag), suffix, value);
  };
  const auto* i = std::get_if<int64_t>(&vb.value);
  const auto* u = std::get_if<uint64_t>(&vb.value);
  const auto* bytes = std::get_if<snmp::Bytes>(&vb.value);
  const auto* text = std::get_if<std::string>(&vb.value);
  switch (vb.type) {
    case snmp::kTagInteger:
      if (i != nullptr) return line(vb.type, "", std::to_string(*i));
      break;
    case snmp::kTagCounter32:
    case snmp::kTagGauge32:
    case snmp::kTagTimeTicks:
    case snmp::kTagCounter64:
      if (u != nullptr) return line(vb.type, "", std::to_string(*u));
      break;
    case snmp::kTagOctetString:
      if (bytes != nullptr) {
        if (Plain(*bytes)) return line(vb.type, "", std::string(bytes->begin(), bytes->end()));
        return line(vb.type, "x", Hex(*bytes));
      }
      break;
    case snmp::kTagNull:
      return line(vb.type, "", "");
    case snmp::kTagObjectIdentifier:
      if (text != nullptr) return line(vb.type, "", WithoutDot(*text));
      break;
    case snmp::kTagIPAddress:
      if (text != nullptr) return line(vb.type, "", *text);
      break;
    case snmp::kTagOpaque:
      if (bytes != nullptr) return line(vb.type, "x", Hex(*bytes));
      break;
    // Written under the plain Opaque tag; the float type itself survives only inside the hex
    // payload.
    case snmp::kTagOpaqueFloat:
      if (const auto* f = std::get_if<float>(&vb.value)) {
        return line(snmp::kTagOpaque, "x", OpaqueHex<float, uint32_t>(vb.type, *f));
      }
      break;
    case snmp::kTagOpaqueDouble:
      if (const auto* d = std::get_if<double>(&vb.value)) {
        return line(snmp::kTagOpaque, "x", OpaqueHex<double, uint64_t>(vb.type, *d));
      }
      break;
    default:
      break;
  }
  return std::nullopt;
}

// Compares arc by arc as numbers, so 1.3.9 sorts before 1.3.10, which a plain text comparison
// would reverse. A leading dot makes no difference.
bool OIDLess(std::string_view a, std::string_view b) {
  a = WithoutDot(a);
  b = WithoutDot(b);
  while (!a.empty() && !b.empty()) {
    // The last arc has no dot, so find gives npos and min turns that into the rest of the string.
    const size_t ea = std::min(a.find('.'), a.size());
    const size_t eb = std::min(b.find('.'), b.size());
    const std::string_view sa = a.substr(0, ea);
    const std::string_view sb = b.substr(0, eb);
    // Numbers without leading zeros: the longer one is larger, else compare the digits.
    if (sa.size() != sb.size()) return sa.size() < sb.size();
    if (sa != sb) return sa < sb;
    // Steps over the arc and its dot; the min keeps the last arc from removing more than is there.
    a.remove_prefix(std::min(ea + 1, a.size()));
    b.remove_prefix(std::min(eb + 1, b.size()));
  }
  // All shared arcs are equal here: a proper prefix such as 1.3 sorts before 1.3.1, and equal OIDs
  // are not less.
  return a.empty() && !b.empty();
}

std::string SnmprecText(const std::vector<snmp::VarBind>& bindings, std::size_t* written) {
  std::vector<const snmp::VarBind*> sorted;
  sorted.reserve(bindings.size());
  for (const snmp::VarBind& vb : bindings) sorted.push_back(&vb);
  // A stable sort keeps equal OIDs in input order, so the first one that can be written wins.
  std::stable_sort(
      sorted.begin(), sorted.end(),
      [](const snmp::VarBind* x, const snmp::VarBind* y) { return OIDLess(x->name, y->name); });
  std::string out;
  std::size_t lines = 0;
  const snmp::VarBind* previous = nullptr;
  for (const snmp::VarBind* vb : sorted) {
    // In sorted order, "not less than the previous" can only mean the same OID.
    const bool repeat = previous != nullptr && !OIDLess(previous->name, vb->name);
    if (repeat) continue;
    std::optional<std::string> line = SnmprecLine(*vb);
    if (!line) continue;
    // Set only once a line is written, so a binding that cannot be expressed does not suppress a
    // later one with the same OID.
    previous = vb;
    out += *line;
    out += '\n';
    ++lines;
  }
  if (written != nullptr) *written = lines;
  return out;
}

Result<> WriteFileAtomically(const std::string& path, std::string_view text) {
  const auto system_error = [](int err, std::string_view what) {
    return Fail(Errorf("{}: {}", what, std::strerror(err)));
  };
  struct stat st {};
  // lstat does not follow a symbolic link, so a link is refused too; the rename would otherwise
  // replace the link itself.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return Fail(Errorf("{}: exists and is not a regular file", path));
  }
  const std::filesystem::path target(path);
  const std::filesystem::path dir =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  // The file lies in the target's directory because a rename cannot cross file systems. For
  // out/a.txt the pattern is out/.a.txt.XXXXXX, and mkstemp overwrites the X's in place, so temp
  // then holds the real name.
  std::string temp = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return system_error(errno, "create a file beside " + path);
  // Ends with the temporary file removed and the error of `what`.
  const auto abandon = [&](std::string_view what, bool close_fd) {
    // Saved first, since close and unlink may change errno.
    const int err = errno;
    if (close_fd) ::close(fd);
    ::unlink(temp.c_str());
    return system_error(err, fmt::format("{} {}", what, temp));
  };
  constexpr mode_t kMode = 0644;
  // mkstemp creates the file readable by its owner only; fchmod is not subject to the umask.
  if (::fchmod(fd, kMode) != 0) return abandon("set the mode of", true);
  // A write may take only part of the text, so the loop goes on from done; an interrupted one is
  // repeated from the same place.
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon("write", true);
    done += static_cast<size_t>(n);
  }
  // Flushed before the rename, so that the target name is not given to contents still waiting to
  // reach the disk.
  if (::fsync(fd) != 0) return abandon("sync", true);
  // After a failed close the descriptor must not be closed again, hence the false.
  if (::close(fd) != 0) return abandon("close", false);
  if (::rename(temp.c_str(), path.c_str()) != 0) return abandon("rename to " + path + ":", false);
  return {};
}

}  // namespace varnel::depot
