#include "tests/snmp/agent_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <fmt/format.h>

namespace varnel::snmp::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- a minimal BER writer and reader for SNMPv2c messages ----

using Buf = std::vector<uint8_t>;

// The length takes the shortest form: one byte below 128, 0x81 plus one byte below 256, otherwise
// 0x82 plus two bytes, high byte first. A body of 200 bytes starts tag, 0x81, 0xc8; one of 300
// starts tag, 0x82, 0x01, 0x2c. Two length bytes cover bodies up to 65535 bytes.
Buf Tlv(uint8_t tag, const Buf& body) {
  Buf out{tag};
  size_t n = body.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n & 0xff));
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Buf Cat(std::initializer_list<Buf> parts) {
  Buf out;
  for (const Buf& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Encodes the shortest two's complement form by walking the eight bytes from the top and dropping
// leading ones that carry nothing but sign.
Buf Int(int64_t v) {
  Buf body;
  for (int shift = 56; shift > 0; shift -= 8) {
    auto b = static_cast<uint8_t>((v >> shift) & 0xff);
    auto next = static_cast<uint8_t>((v >> (shift - 8)) & 0xff);
    // A leading 0x00 or 0xff may go only if the next byte still shows the same sign in its top
    // bit. So 128 stays 00 80, because 80 alone would read as -128, while -42 shrinks to the
    // single byte d6.
    if (body.empty() && ((b == 0 && !(next & 0x80)) || (b == 0xff && (next & 0x80)))) continue;
    body.push_back(b);
  }
  // The lowest byte is added unconditionally, so 0 and -1 still get the one content byte that BER
  // requires.
  body.push_back(static_cast<uint8_t>(v & 0xff));
  return Tlv(0x02, body);
}

Buf Str(const std::string& s) { return Tlv(0x04, Buf(s.begin(), s.end())); }

// Accepts the name with or without the leading dot. At least two arcs are needed, since the first
// two are read without a check, and std::stoul throws on an arc that is not a number.
Buf Oid(const std::string& dotted) {
  std::vector<uint32_t> arcs;
  size_t i = dotted.starts_with('.') ? 1 : 0;
  while (i < dotted.size()) {
    size_t j = dotted.find('.', i);
    if (j == std::string::npos) j = dotted.size();
    arcs.push_back(static_cast<uint32_t>(std::stoul(dotted.substr(i, j - i))));
    i = j + 1;
  }
  // The first two arcs share one byte: .1.3 becomes 1 * 40 + 3 = 43, or 0x2b.
  Buf body{static_cast<uint8_t>(arcs[0] * 40 + arcs[1])};
  for (size_t k = 2; k < arcs.size(); ++k) {
    uint32_t a = arcs[k];
    // Base 128 digits come out lowest first, so they are collected in reverse. The lowest digit
    // has no continuation bit and the others get 0x80. For 99999 the digits are 6, 13 and 31,
    // which gives 86 8d 1f once turned round.
    Buf rev{static_cast<uint8_t>(a & 0x7f)};
    while (a >>= 7) rev.push_back(static_cast<uint8_t>(0x80 | (a & 0x7f)));
    body.insert(body.end(), rev.rbegin(), rev.rend());
  }
  return Tlv(0x06, body);
}

// A v2c message: version 1, the community and one PDU.
Buf Message(const std::string& community, uint8_t pdu_tag, int64_t request_id,
            const std::vector<Buf>& varbinds, int64_t error_status = 0) {
  // Each varbind is already a complete SEQUENCE, so the list is their plain concatenation under
  // one more 0x30 header. The error index is fixed at 0 whatever the error status.
  Buf list;
  for (const Buf& vb : varbinds) list.insert(list.end(), vb.begin(), vb.end());
  Buf pdu = Tlv(pdu_tag, Cat({Int(request_id), Int(error_status), Int(0), Tlv(0x30, list)}));
  return Tlv(0x30, Cat({Int(1), Str(community), pdu}));
}

// Reads one TLV at `pos`; returns {tag, body start, body length} and moves `pos` past it.
struct TlvView {
  uint8_t tag;
  size_t start;
  size_t len;
};
// To step into a constructed element, the caller sets `pos` back to the returned start; to skip
// it, the caller leaves `pos` alone. On failure `pos` is unchanged.
std::optional<TlvView> ReadTlv(const Buf& b, size_t& pos) {
  if (pos + 2 > b.size()) return std::nullopt;
  uint8_t tag = b[pos];
  size_t len = b[pos + 1];
  size_t start = pos + 2;
  if (len & 0x80) {
    size_t n = len & 0x7f;
    // Zero length bytes would be the indefinite form, which is refused, as are more than two. Two
    // match the longest form the writer emits.
    if (n == 0 || n > 2 || start + n > b.size()) return std::nullopt;
    len = 0;
    for (size_t k = 0; k < n; ++k) len = (len << 8) | b[start + k];
    start += n;
  }
  if (start + len > b.size()) return std::nullopt;
  pos = start + len;
  return TlvView{tag, start, len};
}

// Keeps what a reply has to echo: the community, the request id and the names asked for. The PDU
// type is not recorded.
struct Request {
  std::string community;
  int64_t request_id = 0;
  std::vector<Buf> oids;  // whole OID TLVs
};

std::optional<Request> ParseRequest(const Buf& b) {
  size_t pos = 0;
  auto msg = ReadTlv(b, pos);
  if (!msg || msg->tag != 0x30) return std::nullopt;
  // Steps into the message body; the next three reads then go over version, community and PDU as
  // siblings.
  pos = msg->start;
  auto ver = ReadTlv(b, pos);
  auto comm = ReadTlv(b, pos);
  auto pdu = ReadTlv(b, pos);
  if (!ver || !comm || !pdu) return std::nullopt;
  Request r;
  r.community.assign(b.begin() + static_cast<std::ptrdiff_t>(comm->start),
                     b.begin() + static_cast<std::ptrdiff_t>(comm->start + comm->len));
  pos = pdu->start;
  auto id = ReadTlv(b, pos);
  if (!id || id->tag != 0x02 || id->len == 0 || id->len > 8) return std::nullopt;
  // Starts from all ones for a negative id, so that short encodings are sign-extended: d6 gives -1
  // shifted up 8 bits with d6 put in, which is -42. The shift is done unsigned so that a negative
  // value is not shifted.
  int64_t v = (b[id->start] & 0x80) ? -1 : 0;
  for (size_t k = 0; k < id->len; ++k)
    v = static_cast<int64_t>((static_cast<uint64_t>(v) << 8) | b[id->start + k]);
  r.request_id = v;
  // Skips the two integers between the request id and the varbind list. They are error status and
  // error index in a GET, non-repeaters and max-repetitions in a GETBULK, and no reply depends on
  // them.
  ReadTlv(b, pos);
  ReadTlv(b, pos);
  auto list = ReadTlv(b, pos);
  if (!list) return std::nullopt;
  pos = list->start;
  while (pos < list->start + list->len) {
    auto vb = ReadTlv(b, pos);
    if (!vb) return std::nullopt;
    size_t p = vb->start;
    // The start is kept so that the copy includes the tag and length. The bytes can then go into a
    // reply unchanged and be compared with the output of Oid.
    size_t begin = p;
    auto oid = ReadTlv(b, p);
    if (!oid) return std::nullopt;
    r.oids.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(begin),
                        b.begin() + static_cast<std::ptrdiff_t>(p));
  }
  return r;
}

// ---- sockets and processes ----

Result<std::pair<int, uint16_t>> BindLoopback() {
  // The caller owns the returned descriptor. Close-on-exec keeps these sockets out of the agents
  // that Launch starts.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error("socket failed"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `addr` is still 0, so bind lets the kernel pick a free one, and getsockname writes
  // the chosen number back into the same struct.
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return Fail(Error("bind failed"));
  }
  return std::pair{fd, ntohs(addr.sin_port)};
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// True when a v2c GET to the port is answered within 200 ms.
bool Answers(uint16_t port) {
  auto sock = BindLoopback();
  if (!sock) return false;
  int fd = sock->first;
  Buf req = Message(kCommunity, 0xa0, 4242,
                    {Tlv(0x30, Cat({Oid(".1.3.6.1.4.1.99999.1.1.0"), Tlv(0x05, {})}))});
  sockaddr_in to = Loopback(port);
  ::sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  pollfd p{fd, POLLIN, 0};
  // The reply is not read or parsed; that something came back is enough to show that the agent is
  // up.
  bool ok = ::poll(&p, 1, 200) == 1;
  ::close(fd);
  return ok;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// snmpd wants a hyphen in the SHA-2 names. MD5 and SHA pass through unchanged.
std::string SnmpdAuthName(const std::string& a) {
  if (a == "SHA224") return "SHA-224";
  if (a == "SHA256") return "SHA-256";
  if (a == "SHA384") return "SHA-384";
  return a;
}

// pysnmp names the Blumenthal variants *BLMT and the Reeder ones plainly.
std::string SnmpsimPrivName(const std::string& p) {
  // The plain names do not mean the same on both sides: AES192 here has to become AES192BLMT,
  // because AES192 there is what this table calls AES192C. Passing names through would derive
  // different keys.
  if (p == "AES192") return "AES192BLMT";
  if (p == "AES256") return "AES256BLMT";
  if (p == "AES192C") return "AES192";
  if (p == "AES256C") return "AES256";
  return p;
}

// The snmpd pass-script line for a value: type word and value.
std::pair<std::string, std::string> PassTypeAndValue(const FixtureValue& v) {
  switch (v.type) {
    case 0x02:
      return {"integer", v.value};
    case 0x04:
      // The "hex:" mark is cut off but the spaces between the bytes stay, as snmpd reads an octet
      // value as separated hex pairs.
      return v.value.starts_with("hex:") ? std::pair{std::string("octet"), v.value.substr(4)}
                                         : std::pair{std::string("string"), v.value};
    case 0x40:
      return {"ipaddress", v.value};
    case 0x41:
      return {"counter", v.value};
    case 0x42:
      return {"gauge", v.value};
    case 0x43:
      return {"timeticks", v.value};
    case 0x46:
      return {"counter64", v.value};
    case 0x06:
      return {"objectid", v.value};
    case 0x78:
      // These bytes are written out by hand and not computed from v.value, here and in
      // SnmprecLine. Changing the float or double in the fixture table means changing both places.
      return {"opaque", "9f 78 04 41 20 00 00"};
    case 0x79:
      return {"opaque", "9f 79 08 40 09 21 fb 54 44 2d 18"};
    default:
      // Reached for a type with no pass word, such as the 0x05 row. Launch leaves that row out
      // through snmpd_serves.
      return {"", ""};
  }
}

// The snmprec line for a value: tag and value.
std::string SnmprecLine(const FixtureValue& v) {
  // Names in snmprec files have no leading dot, so it is cut here, and from the value too when
  // that is itself an OID.
  std::string oid = v.oid.substr(1);
  switch (v.type) {
    case 0x04:
      if (v.value.starts_with("hex:")) {
        // The 4x tag takes one unbroken hex string, so "00 01 fe ff" becomes 0001feff.
        std::string hex;
        for (char c : v.value.substr(4)) {
          if (c != ' ') hex += c;
        }
        return fmt::format("{}|4x|{}", oid, hex);
      }
      return fmt::format("{}|4|{}", oid, v.value);
    case 0x06:
      return fmt::format("{}|6|{}", oid, v.value.substr(1));
    case 0x78:
      return fmt::format("{}|68x|9f780441200000", oid);
    case 0x79:
      return fmt::format("{}|68x|9f7908400921fb54442d18", oid);
    default:
      // The tag is printed in decimal: type 0x41 with value 4294967295 gives a line ending in
      // |65|4294967295.
      return fmt::format("{}|{}|{}", oid, v.type, v.value);
  }
}

void WriteFile(const fs::path& path, const std::string& text, fs::perms perms) {
  // The temporary stream is flushed and closed at the end of this statement, before the mode is
  // set. Restart writes the same paths again, so the modes passed in must leave the owner write
  // access.
  std::ofstream(path) << text;
  fs::permissions(path, perms);
}

}  // namespace

const std::vector<FixtureValue>& FixtureValues() {
  // Built once and kept for the whole run, so references and pointers to the rows stay valid. Row
  // order matters: the pass script answers GETNEXT with the following served row.
  static const std::vector<FixtureValue> values = [] {
    std::vector<FixtureValue> v = {
        {".1.3.6.1.4.1.99999.1.1.0", 0x02, "-42", true},
        {".1.3.6.1.4.1.99999.1.2.0", 0x04, "hello", true},
        {".1.3.6.1.4.1.99999.1.3.0", 0x40, "10.1.2.3", true},
        {".1.3.6.1.4.1.99999.1.4.0", 0x41, "4294967295", true},
        {".1.3.6.1.4.1.99999.1.5.0", 0x42, "123456", true},
        {".1.3.6.1.4.1.99999.1.6.0", 0x43, "8640000", true},
        {".1.3.6.1.4.1.99999.1.7.0", 0x46, "18446744073709551615", true},
        {".1.3.6.1.4.1.99999.1.8.0", 0x06, ".1.3.6.1.4.1.99999.42", true},
        {".1.3.6.1.4.1.99999.1.9.0", 0x78, "10", true},
        {".1.3.6.1.4.1.99999.1.10.0", 0x79, "3.141592653589793", true},
        {".1.3.6.1.4.1.99999.1.11.0", 0x04, "hex:00 01 fe ff", true},
        {".1.3.6.1.4.1.99999.1.12.0", 0x04, "hex:61 ff 62 c3 28", true},
        {".1.3.6.1.4.1.99999.1.13.0", 0x05, "", false},
    };
    // The walk rows must stay last in the table, because Launch finds the first of them by
    // counting kWalkSize back from the end.
    for (int i = 1; i <= kWalkSize; ++i) {
      v.push_back({fmt::format("{}.{}", kWalkRootOID, i), 0x02, std::to_string(i), true});
    }
    return v;
  }();
  return values;
}

std::string V3UserName(const std::string& auth_protocol, const std::string& priv_protocol) {
  // The name follows from the protocols alone, so a test can work it out: SHA256 with AES192C
  // gives u_sha256_aes192c.
  return "u_" + Lower(auth_protocol) + "_" + Lower(priv_protocol);
}

const std::vector<V3User>& V3Users() {
  // One user without authentication, then seven for each of the five auth protocols (one without
  // privacy, six with), which makes 36.
  static const std::vector<V3User> users = [] {
    std::vector<V3User> u = {{V3UserName("NoAuth", "NoPriv"), "noAuthNoPriv", "NoAuth", "NoPriv"}};
    for (const char* auth : {"MD5", "SHA", "SHA224", "SHA256", "SHA384"}) {
      u.push_back({V3UserName(auth, "NoPriv"), "authNoPriv", auth, "NoPriv"});
      for (const char* priv : {"DES", "AES", "AES192", "AES256", "AES192C", "AES256C"}) {
        u.push_back({V3UserName(auth, priv), "authPriv", auth, priv});
      }
    }
    return u;
  }();
  return users;
}

// ---- AgentProcess ----

Result<std::unique_ptr<AgentProcess>> AgentProcess::Start(AgentKind kind, AgentOptions options) {
  std::string templ = (fs::temp_directory_path() / "varnel-agent-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so from here on `templ` holds the real directory name.
  if (::mkdtemp(templ.data()) == nullptr) return Fail(Error("mkdtemp failed"));
  fs::permissions(templ, fs::perms::all);  // snmpsim drops to nobody and writes its cache here
  auto sock = BindLoopback();
  if (!sock) return Fail(sock.error());
  ::close(sock->first);  // the port stays free for the agent; a race here is harmless in tests
  std::unique_ptr<AgentProcess> agent(new AgentProcess(kind, templ, sock->second));
  // Launch reads options_, so they must be stored before it is called.
  agent->options_ = std::move(options);
  if (auto r = agent->Launch(); !r) return Fail(r.error());
  return agent;
}

AgentProcess::~AgentProcess() {
  // The agent has to be gone before its directory is deleted, or it could still be writing there.
  // The error_code overload keeps a failed delete from throwing out of the destructor.
  Stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string AgentProcess::Address() const { return fmt::format("127.0.0.1:{}", port_); }

// Port and directory carry over, so the address stays the same. State is kept per engine id: the
// same id finds its earlier files, a new one starts with an empty directory.
Result<> AgentProcess::Restart(AgentOptions options) {
  Stop();
  options_ = std::move(options);
  return Launch();
}

void AgentProcess::Stop() {
  // Makes a second call harmless, and also keeps kill from getting -1 or 0, which would signal
  // many processes instead of one child.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  int status = 0;
  // waitpid returns 0 only while the child is still running. The loop checks every 20 ms and after
  // 5 s turns to SIGKILL and a blocking wait, so no zombie is left.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  pid_ = -1;
}

Result<> AgentProcess::Launch() {
  // An empty engine id means the default for this kind. The two defaults differ, so the two kinds
  // do not present the same engine.
  if (options_.engine_id.empty()) {
    options_.engine_id = kind_ == AgentKind::kSnmpd ? "800000000102030405" : "8000000001020304";
  }
  fs::path dir(dir_);
  fs::path state = dir / fmt::format("state-{}", options_.engine_id);
  fs::create_directories(state);
  fs::permissions(state, fs::perms::all);
  std::vector<std::string> args;
  // This list is the agent's whole environment; nothing is inherited from the test process.
  // SNMP_PERSISTENT_DIR makes snmpd save its boot count under the state directory, where the next
  // launch looks for it.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin",
                                  "MIBS=", "MIBDIRS=", "SNMP_PERSISTENT_DIR=" + state.string(),
                                  "HOME=" + dir_};
  const auto& a = options_.auth_pass;
  const auto& p = options_.priv_pass;
  if (kind_ == AgentKind::kSnmpd) {
    // snmpd runs the script with -g or -n and an OID. Two shell functions look the OID up in a
    // case statement, and an OID without a branch prints nothing, which snmpd takes as no such
    // value.
    std::string pass = "#!/bin/sh\nget() {\n  case \"$1\" in\n";
    std::string next = "next() {\n  case \"$1\" in\n";
    std::vector<const FixtureValue*> served;
    for (const auto& v : FixtureValues()) {
      if (v.snmpd_serves) served.push_back(&v);
    }
    auto line = [](const FixtureValue& v) {
      auto [type, value] = PassTypeAndValue(v);
      // The pass protocol expects three lines: OID, type and value. They are put in single quotes,
      // so a fixture value must not contain a single quote itself.
      return fmt::format("printf '%s\\n%s\\n%s\\n' '{}' '{}' '{}'", v.oid, type, value);
    };
    // The `next` branch for row i prints row i + 1. The last row gets no branch, so a walk runs
    // out of the subtree there.
    for (size_t i = 0; i < served.size(); ++i) {
      pass += fmt::format("    {}) {};;\n", served[i]->oid, line(*served[i]));
      if (i + 1 < served.size())
        next += fmt::format("    {}) {};;\n", served[i]->oid, line(*served[i + 1]));
    }
    // A walk may start at a node that has no value. The root and its .1 child lead to the first
    // served row, and the walk root leads to the first walk row.
    next += fmt::format("    {0}|{0}.1) {1};;\n", kRootOID, line(*served.front()));
    next += fmt::format("    {}) {};;\n", kWalkRootOID, line(FixtureValues().end()[-kWalkSize]));
    pass += "  esac\n}\n" + next + "  esac\n}\n";
    pass += "if [ \"$1\" = -g ]; then get \"$2\"; elif [ \"$1\" = -n ]; then next \"$2\"; fi\n";
    WriteFile(dir / "pass.sh", pass,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);

    std::string conf = fmt::format("agentAddress udp:127.0.0.1:{}\n", port_);
    conf += fmt::format("exactEngineID 0x{}\n", options_.engine_id);
    conf += fmt::format("rocommunity {} 127.0.0.1\n", kCommunity);
    // createUser takes more words as the level rises: the name alone, then auth protocol and pass
    // phrase, then the privacy pair. rouser then sets the lowest level at which that user may
    // read.
    for (const auto& u : V3Users()) {
      if (u.auth_protocol == "NoAuth") {
        conf += fmt::format("createUser {}\n", u.name);
      } else if (u.priv_protocol == "NoPriv") {
        conf += fmt::format("createUser {} {} {}\n", u.name, SnmpdAuthName(u.auth_protocol), a);
      } else {
        conf += fmt::format("createUser {} {} {} {} {}\n", u.name, SnmpdAuthName(u.auth_protocol),
                            a, u.priv_protocol, p);
      }
      const char* level = u.security_level == "authPriv"     ? "priv"
                          : u.security_level == "authNoPriv" ? "auth"
                                                             : "noauth";
      conf += fmt::format("rouser {} {}\n", u.name, level);
    }
    conf += fmt::format("pass {} {}\n", kRootOID, (dir / "pass.sh").string());
    WriteFile(dir / "snmpd.conf", conf, fs::perms::owner_read | fs::perms::owner_write);
    // The boot count an earlier run of this engine id saved is read again, so that a restart is
    // a reboot: same engine id, boots + 1. Only that: the users it saved would keep their old
    // keys over the configured pass phrases.
    std::string configs = (dir / "snmpd.conf").string();
    if (std::ifstream saved(state / "snmpd.conf"); saved) {
      std::string boots;
      for (std::string saved_line; std::getline(saved, saved_line);) {
        // The two lines belong together: snmpd carries the count on only if the saved engine id
        // equals the current one, and otherwise starts counting afresh.
        if (saved_line.starts_with("engineBoots") || saved_line.starts_with("oldEngineID")) {
          boots += saved_line + "\n";
        }
      }
      WriteFile(dir / "boots.conf", boots, fs::perms::owner_read | fs::perms::owner_write);
      configs += "," + (dir / "boots.conf").string();
    }
    // With -f snmpd stays in the foreground, so the forked pid is the one that Stop signals and
    // reaps. -C and -c limit it to the files listed in `configs`.
    args = {"/usr/sbin/snmpd",
            "-f",
            "-C",
            "-c",
            configs,
            "-I",
            "-smux",
            "-Lf",
            (state / "snmpd.log").string(),
            "-p",
            (state / "snmpd.pid").string()};
  } else {
    fs::path data = dir / "simdata";
    fs::create_directories(data);
    std::string rec;
    for (const auto& v : FixtureValues()) rec += SnmprecLine(v) + "\n";
    // snmpsim picks the data file by community name, so the file is named after the one used in
    // v2c requests.
    WriteFile(data / fmt::format("{}.snmprec", kCommunity), rec, fs::perms::all);
    // The v3 users talk to the empty context, which snmpsim serves from the file named
    // after the transport id of the first UDP/IPv4 endpoint.
    WriteFile(data / "1.3.6.1.6.1.1.0.snmprec", rec, fs::perms::all);
    fs::permissions(data, fs::perms::all);
    fs::path cache = state / "simcache";
    fs::create_directories(cache);
    fs::permissions(cache, fs::perms::all);
    // snmpsimd changes its user, which drops the parent-death signal; a shell that keeps
    // it stops snmpsimd when the test process goes away or when it is stopped itself.
    args = {"/bin/sh",
            "-c",
            "\"$@\" & pid=$!; trap 'kill $pid; wait $pid; exit 0' TERM; wait $pid",
            "sh",
            "/usr/bin/snmpsimd",
            "--data-dir=" + data.string(),
            "--cache-dir=" + cache.string(),
            "--logging-method=file:" + (state / "snmpsim.log").string(),
            "--v3-engine-id=" + options_.engine_id};
    // Only root can switch to another user. Without root the options are left out and snmpsimd
    // runs as the current user.
    if (::geteuid() == 0) {
      args.push_back("--process-user=nobody");
      args.push_back("--process-group=nogroup");
    }
    // Order matters: the auth and privacy options apply to the --v3-user before them, so each
    // user's options must directly follow its name.
    for (const auto& u : V3Users()) {
      args.push_back("--v3-user=" + u.name);
      if (u.auth_protocol == "NoAuth") continue;
      args.push_back("--v3-auth-proto=" + u.auth_protocol);
      args.push_back("--v3-auth-key=" + a);
      if (u.priv_protocol == "NoPriv") continue;
      args.push_back("--v3-priv-proto=" + SnmpsimPrivName(u.priv_protocol));
      args.push_back("--v3-priv-key=" + p);
    }
    args.push_back(fmt::format("--agent-udpv4-endpoint=127.0.0.1:{}", port_));
  }

  // The pointers refer to the strings' own buffers, so `args` and `env` must not change from here
  // until execve. Building the arrays before the fork also spares the child any allocation.
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string out = (state / "stdout.log").string();
  // Taken before the fork so that the child can tell whether its parent has already gone.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return Fail(Error("fork failed"));
  if (pid == 0) {
    // The agent dies with the test process even when that one crashes.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, the signal would not come. The child then has a
    // different parent pid and leaves by itself.
    if (::getppid() != parent) ::_exit(1);
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // Stored before the wait below, so that Stop can reach the child if it does not answer in time.
  pid_ = pid;
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Answers(port_)) return {};
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has already reaped the child, so the pid may be reused. Clearing it keeps Stop
      // from signalling an unrelated process.
      pid_ = -1;
      return Fail(Error(fmt::format("agent exited at start; see {}", out)));
    }
    std::this_thread::sleep_for(50ms);
  }
  Stop();
  return Fail(Error(fmt::format("agent did not answer within 15s; see {}", out)));
}

// ---- FakeAgent ----

Result<std::unique_ptr<FakeAgent>> FakeAgent::Start(Mode mode) {
  auto sock = BindLoopback();
  if (!sock) return Fail(sock.error());
  std::unique_ptr<FakeAgent> agent(new FakeAgent(mode, sock->first, sock->second));
  // The second socket is opened before the thread starts, so Serve can use other_fd_ without a
  // lock.
  if (mode == Mode::kOtherPortThenValid) {
    auto other = BindLoopback();
    if (!other) return Fail(other.error());
    agent->other_fd_ = other->first;
  }
  // The thread holds a plain pointer to the agent. The object stays in place when the unique_ptr
  // is moved, and the destructor joins the thread before the object goes away.
  agent->thread_ = std::thread([a = agent.get()] { a->Serve(); });
  return agent;
}

Result<std::unique_ptr<FakeAgent>> FakeAgent::StartWalk(WalkScript walk) {
  auto sock = BindLoopback();
  if (!sock) return Fail(sock.error());
  // The mode has no effect here: once walk_ is set, Serve answers from the script and does not get
  // to the switch on the mode.
  std::unique_ptr<FakeAgent> agent(new FakeAgent(Mode::kValid, sock->first, sock->second));
  agent->walk_ = std::move(walk);
  agent->thread_ = std::thread([a = agent.get()] { a->Serve(); });
  return agent;
}

Result<std::unique_ptr<FakeAgent>> FakeAgent::StartTooBig(int above, std::string always) {
  auto sock = BindLoopback();
  if (!sock) return Fail(sock.error());
  std::unique_ptr<FakeAgent> agent(new FakeAgent(Mode::kTooBig, sock->first, sock->second));
  agent->too_big_above_ = above;
  // Encoded once up front, because Serve compares it with the whole OID elements taken from the
  // request.
  if (!always.empty()) agent->too_big_always_ = Oid(always);
  agent->thread_ = std::thread([a = agent.get()] { a->Serve(); });
  return agent;
}

FakeAgent::~FakeAgent() {
  // Serve sees the flag after its current poll of at most 50 ms. The join must come before the
  // closes, or the thread could go on using a closed descriptor number.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  if (other_fd_ >= 0) ::close(other_fd_);
}

std::string FakeAgent::Address() const { return fmt::format("127.0.0.1:{}", port_); }

void FakeAgent::Serve() {
  // Larger than any UDP payload, so a request is not cut off on receipt.
  Buf buf(65536);
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) != 1) continue;
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t n =
        ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n <= 0) continue;
    // Counted before parsing, so datagrams that turn out unreadable count too. The first one gets
    // index 0.
    const int index = requests_++;
    auto req = ParseRequest(Buf(buf.begin(), buf.begin() + n));
    if (!req) continue;
    const int asked = static_cast<int>(req->oids.size());
    // Raises the maximum without a lock. A failed exchange reloads `seen`, and the loop ends once
    // the stored value is at least `asked`: with 3 stored and 5 asked it becomes 5, with 8 stored
    // nothing is written.
    for (int seen = largest_request_.load();
         asked > seen && !largest_request_.compare_exchange_weak(seen, asked);) {
    }
    // Sends back one varbind however many names were asked for: the name the script gives for this
    // index, with the index as its value.
    if (walk_) {
      Buf answer = Message(req->community, 0xa2, req->request_id,
                           {Tlv(0x30, Cat({Oid(walk_(index)), Int(index)}))});
      ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
      continue;
    }
    // Echoes every requested name with the same value. Replies meant to be accepted carry 7 and
    // those meant to be dropped carry 666, so a test can see which one the client took.
    auto response = [&](int64_t id, const Buf& value) {
      std::vector<Buf> vbs;
      for (const Buf& oid : req->oids) vbs.push_back(Tlv(0x30, Cat({oid, value})));
      return Message(req->community, 0xa2, id, vbs);
    };
    std::vector<Buf> out;
    switch (mode_) {
      case Mode::kValid:
        out = {response(req->request_id, Int(7))};
        break;
      case Mode::kSilent:
        break;
      case Mode::kGarbage:
        // In the first datagram the outer header fits its five bytes, so a parser fails only on
        // the element inside. The second is too short for the length it claims.
        out = {Buf{0x30, 0x05, 0xde, 0xad, 0xbe, 0xef, 0x00}, Buf{0xff, 0xff}};
        break;
      case Mode::kTruncated: {
        // The outer header still gives the full length, so it runs past the end of the datagram.
        Buf full = response(req->request_id, Int(7));
        out = {Buf(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(full.size() / 2))};
        break;
      }
      case Mode::kWrongRequestID:
        out = {response(req->request_id + 1, Int(666))};
        break;
      case Mode::kWrongThenValid:
        // The reply with the wrong id goes out first, so the client has to drop it and keep
        // waiting to get the 7.
        out = {response(req->request_id + 1, Int(666)), response(req->request_id, Int(7))};
        break;
      case Mode::kBoolean:
        // Tag 0x01 is a correctly encoded BER BOOLEAN, but it is not a value type in SNMP.
        out = {response(req->request_id, Tlv(0x01, {0xff}))};
        break;
      case Mode::kTooBig: {
        // Either condition is enough: more names than the limit, or the one chosen name anywhere
        // in the list. The second still fails when the client splits its request down to that
        // single name.
        const bool too_big =
            asked > too_big_above_ ||
            std::find(req->oids.begin(), req->oids.end(), too_big_always_) != req->oids.end();
        if (!too_big) {
          out = {response(req->request_id, Int(7))};
          break;
        }
        std::vector<Buf> vbs;
        for (const Buf& oid : req->oids) vbs.push_back(Tlv(0x30, Cat({oid, Tlv(0x05, {})})));
        // Error status 1 is tooBig. The names come back with NULL values.
        out = {Message(req->community, 0xa2, req->request_id, vbs, /*error_status=*/1)};
        break;
      }
      case Mode::kWideNumbers: {
        std::vector<Buf> vbs;
        // The types alternate by position. A client keeping just the low 32 bits would see 0 and
        // 5, which look like ordinary values.
        for (size_t i = 0; i < req->oids.size(); ++i) {
          // -2^32 as an Integer, 2^32 + 5 as a Counter32: five bytes each.
          const Buf value = i % 2 == 0 ? Tlv(0x02, {0xff, 0x00, 0x00, 0x00, 0x00})
                                       : Tlv(0x41, {0x01, 0x00, 0x00, 0x00, 0x05});
          vbs.push_back(Tlv(0x30, Cat({req->oids[i], value})));
        }
        out = {Message(req->community, 0xa2, req->request_id, vbs)};
        break;
      }
      case Mode::kWrappedName: {
        // .1.3.6.1.2.1.1.1 and then 2^64 in base 128: 0x82 followed by nine 0x80 and a 0x00.
        Buf name = Oid(".1.3.6.1.2.1.1.1");
        // Skips the tag and the single length byte, leaving the bare arcs so that one more can be
        // added before the header is rebuilt.
        Buf body(name.begin() + 2, name.end());
        body.push_back(0x82);
        // 64 bits are nine groups of 7 plus one, so 2^64 is the digit 2 and then nine zero digits;
        // the last has no continuation bit. A decoder that lets the arc overflow gets 0 and reads
        // the name as .1.3.6.1.2.1.1.1.0.
        for (int k = 0; k < 8; ++k) body.push_back(0x80);
        body.push_back(0x00);
        out = {Message(req->community, 0xa2, req->request_id,
                       {Tlv(0x30, Cat({Tlv(0x06, body), Int(666)}))})};
        break;
      }
      case Mode::kNegativeErrorStatus: {
        std::vector<Buf> vbs;
        for (const Buf& oid : req->oids) vbs.push_back(Tlv(0x30, Cat({oid, Tlv(0x05, {})})));
        // The status goes out as the single content byte ff, so it reads as -1 only if the client
        // decodes it as signed.
        out = {Message(req->community, 0xa2, req->request_id, vbs, /*error_status=*/-1)};
        break;
      }
      case Mode::kNotInTimeWindow:
        // Tag 0xa8 is a Report PDU. It carries the usmStatsNotInTimeWindows counter, though the
        // message around it is v2c.
        out = {Message(req->community, 0xa8, req->request_id,
                       {Tlv(0x30, Cat({Oid(".1.3.6.1.6.3.15.1.1.2.0"), Tlv(0x41, {0x01})}))})};
        break;
      case Mode::kOtherPortThenValid: {
        // Has the right request id but leaves from the second socket, so the source port is all
        // that tells it from the real reply. It is sent before the valid one.
        const Buf wrong = response(req->request_id, Int(666));
        ::sendto(other_fd_, wrong.data(), wrong.size(), 0, reinterpret_cast<sockaddr*>(&from),
                 flen);
        out = {response(req->request_id, Int(7))};
        break;
      }
      case Mode::kFlood:
        out = {response(req->request_id, Int(7))};
        // The valid reply goes first, and the copies after it have ids from request_id + 1
        // upwards, so none of them matches this request.
        for (int k = 0; k < kFloodCopies; ++k) {
          out.push_back(response(req->request_id + k + 1, Int(666)));
        }
        break;
    }
    // Sent in list order, which the modes with more than one datagram depend on. In the silent
    // mode the list is empty and nothing goes out.
    for (const Buf& b : out) {
      ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }
}

// ---- SilentPort ----

Result<std::unique_ptr<SilentPort>> SilentPort::Open() {
  auto sock = BindLoopback();
  if (!sock) return Fail(sock.error());
  // The socket stays open but is not read. Requests to a bound port are queued without a reply,
  // whereas a closed port would bring back an ICMP error, so the client runs into its timeout.
  return std::unique_ptr<SilentPort>(new SilentPort(sock->first, sock->second));
}

SilentPort::~SilentPort() { ::close(fd_); }

std::string SilentPort::Address() const { return fmt::format("127.0.0.1:{}", port_); }

}  // namespace varnel::snmp::testing
