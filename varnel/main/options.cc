/*
 * Turns the program's arguments into one Options value with a mode, or into an error whose text
 * ends with the usage. Parse walks the arguments from left to right, looks each name up in the
 * kOptions table and lets the entry's setter write into a Seen; Combine then checks the rules
 * between options and picks the mode. Usage prints from the same table, so an entry added there is
 * both parsed and listed, but a rule tying it to other options has to go into Combine.
 */
#include "varnel/main/options.h"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "varnel/main/build_info.h"

namespace varnel {
namespace {

// How an option takes its value.
enum class Kind { kText, kSwitch, kHelp, kPrintVersion };

// Where a parsed option goes before the combination is checked.
struct Seen {
  // The mode in here stays kService until Combine sets it.
  Options options;
  bool check = false;
  bool once = false;
  // This flag and the ones below record that a text option was given, even with an empty value, so
  // that Combine can tell -device= from no -device at all.
  bool capture = false;
  bool all = false;
  bool device = false;
  bool out = false;
  bool env = false;
};

struct OptionDef {
  std::string_view name;
  Kind kind;
  std::string_view value_name;  // shown in the usage for text options
  // Empty for config, whose text Usage builds at run time because it contains the default path.
  std::string_view help;
  // Null for the help and version kinds, for which Parse returns before it would call this. Text
  // setters ignore the switch state, and switch setters ignore the string.
  void (*set)(Seen&, std::string value, bool on);
};

// Every option, in the order the usage lists them.
constexpr std::array kOptions{
    OptionDef{"all", Kind::kText, "DIR",
              "as -capture -all DIR: capture every device of this train, each into a directory "
              "of its own below DIR named after the device, as snmpsim serves it",
              [](Seen& s, std::string v, bool) {
                s.options.capture_all = std::move(v);
                s.all = true;
              }},
    OptionDef{"capture", Kind::kText, "NAME",
              "GET every configured OID of this train's device NAME, walk its count properties "
              "and write an snmprec file to -out, then exit",
              [](Seen& s, std::string v, bool) {
                // The value is empty when -all follows directly; the flag is set even then,
                // because Combine accepts -all only together with it.
                s.options.capture = std::move(v);
                s.capture = true;
              }},
    OptionDef{"check", Kind::kSwitch, "",
              "check the configuration and every device file it names without contacting a "
              "device, then exit (0: no error, 1: errors)",
              [](Seen& s, std::string, bool on) { s.check = on; }},
    OptionDef{"config", Kind::kText, "FILE", "",
              [](Seen& s, std::string v, bool) { s.options.config_path = std::move(v); }},
    OptionDef{"device", Kind::kText, "NAME", "with -once: poll only the device NAME",
              [](Seen& s, std::string v, bool) {
                s.options.device = std::move(v);
                s.device = true;
              }},
    OptionDef{"env", Kind::kText, "FILE",
              "read KEY=VALUE lines (systemd's EnvironmentFile syntax) into the environment "
              "before anything else; variables already set win",
              [](Seen& s, std::string v, bool) {
                s.options.env_path = std::move(v);
                s.env = true;
              }},
    OptionDef{"h", Kind::kHelp, "", "print this list of options and exit (also -help)", nullptr},
    OptionDef{"json", Kind::kSwitch, "",
              "with -once: print the status message body as it would be sent",
              [](Seen& s, std::string, bool on) { s.options.json = on; }},
    OptionDef{"once", Kind::kSwitch, "",
              "poll this train's devices once, print what would be reported, then exit "
              "(0: all available, 3: any unavailable, 1: error)",
              [](Seen& s, std::string, bool on) { s.once = on; }},
    OptionDef{"out", Kind::kText, "FILE", "with -capture: the snmprec file to write",
              [](Seen& s, std::string v, bool) {
                s.options.out = std::move(v);
                s.out = true;
              }},
    OptionDef{"version", Kind::kPrintVersion, "",
              "print the version, the commit and the build time, then exit", nullptr},
};

// Matches whole names only, so -conf is unknown. The result points into kOptions, which lives as
// long as the program; null means there is no such option.
const OptionDef* FindOption(std::string_view name) {
  if (name == "help") name = "h";
  for (const OptionDef& def : kOptions) {
    if (def.name == name) return &def;
  }
  return nullptr;
}

// Whether `arg` is the -all option (with one or two dashes, its value after "=" or not).
bool IsAllOption(std::string_view arg) {
  if (!arg.starts_with('-')) return false;
  // At most two dashes are removed: --all=/d leaves all=/d and matches, while ---all leaves -all
  // and does not.
  arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
  return arg == "all" || arg.starts_with("all=");
}

// The values a switch accepts after "=".
std::optional<bool> ParseSwitch(std::string_view v) {
  // Only these exact spellings count: yes, tRUE and an empty value give nullopt, which Parse
  // reports as an error.
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    return false;
  }
  return std::nullopt;
}

// The mode and the rules between options, once all are read.
Result<Options> Combine(Seen s) {
  // A switch turned off does not count: -check=false -once adds up to one mode and passes.
  const int modes = int{s.check} + int{s.once} + int{s.capture};
  if (modes > 1) return Fail(Error("-check, -once and -capture exclude each other"));
  // The first broken rule is the one reported, so the order matters: -device= without -once is
  // told about -once, not about the empty name.
  if (s.device && !s.once) return Fail(Error("-device needs -once"));
  if (s.options.json && !s.once) return Fail(Error("-json needs -once"));
  if (s.all && !s.capture) return Fail(Error("-all needs -capture (-capture -all DIR)"));
  if (s.all && !s.options.capture.empty()) {
    return Fail(Error("-capture takes a device name or -all DIR, not both"));
  }
  if (s.all && s.out)
    return Fail(Error("-out needs -capture NAME; -all writes one file per device"));
  if (s.capture && !s.all && !s.out) return Fail(Error("-capture needs -out FILE"));
  if (s.out && !s.capture) return Fail(Error("-out needs -capture"));
  if (s.device && s.options.device.empty()) return Fail(Error("-device needs a device name"));
  if (s.capture && !s.all && s.options.capture.empty()) {
    return Fail(Error("-capture needs a device name"));
  }
  if (s.all && s.options.capture_all.empty()) return Fail(Error("-all needs a directory name"));
  if (s.out && s.options.out.empty()) return Fail(Error("-out needs a file name"));
  // Parse fills in the default path first, so this is empty only when -config was given an empty
  // value.
  if (s.options.config_path.empty()) return Fail(Error("-config needs a file name"));
  // An empty path is the normal state without -env, so the flag has to decide.
  if (s.options.env_path.empty() && s.env) return Fail(Error("-env needs a file name"));
  // At most one of the three flags is set by now; with none of them the mode stays kService.
  if (s.check) s.options.mode = Mode::kCheck;
  if (s.once) s.options.mode = Mode::kOnce;
  if (s.capture) s.options.mode = Mode::kCapture;
  return std::move(s.options);
}

Result<Options> Parse(const std::vector<std::string>& args) {
  Seen seen;
  seen.options.config_path = DefaultConfigPath();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The size test comes first so that arg[0], and name[0] below, exist. An empty string or a
    // lone dash counts as a non-option.
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option ends the options
    std::string_view name(arg);
    name.remove_prefix(1);
    if (name[0] == '-') {
      name.remove_prefix(1);
      if (name.empty()) break;  // "--" ends the options
    }
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(Errorf("bad flag syntax: {}", arg));
    }
    std::optional<std::string> value;
    // The split is at the first equals sign, so -config=a=b gives the value a=b. -config= gives an
    // empty value, which differs from no value: it does not consume the next argument.
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    const OptionDef* def = FindOption(name);
    if (def == nullptr) return Fail(Errorf("flag provided but not defined: -{}", name));
    switch (def->kind) {
      case Kind::kHelp:
      case Kind::kPrintVersion: {
        // A fresh Options drops whatever was read so far and skips Combine, so -check -once -h
        // still gives kHelp. A value is ignored here: -h=false prints the help too.
        Options only;
        only.mode = def->kind == Kind::kHelp ? Mode::kHelp : Mode::kPrintVersion;
        return only;
      }
      case Kind::kSwitch: {
        // A bare switch is on and never takes the next argument: in -check false, the word false
        // is a non-option and ends the parsing.
        const std::optional<bool> on = value ? ParseSwitch(*value) : true;
        if (!on) return Fail(Errorf("invalid boolean value \"{}\" for -{}", *value, name));
        def->set(seen, std::string(), *on);
        break;
      }
      case Kind::kText:
        // "-capture -all DIR": -capture without a device name.
        if (!value && def->name == "capture" && i + 1 < args.size() && IsAllOption(args[i + 1])) {
          // The index stays put, so the next turn of the loop reads -all as an option of its own.
          value = std::string();
        }
        if (!value) {
          if (i + 1 >= args.size()) return Fail(Errorf("flag needs an argument: -{}", name));
          // The next argument is taken whatever it looks like: -config -check makes -check the
          // path. Advancing the index keeps it from being read again as an option.
          value = args[++i];
        }
        def->set(seen, std::move(*value), true);
        break;
    }
  }
  return Combine(std::move(seen));
}

}  // namespace

std::string DefaultConfigPath() { return fmt::format("/etc/quma/{}.yml", kServiceName); }

std::string VersionText() {
  return fmt::format("{} {} (commit {}, built {})\n", kServiceName, kVersion, kCommit, kBuildDate);
}

std::string Usage(std::string_view program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const OptionDef& def : kOptions) {
    const std::string help =
        def.name == "config"
            ? fmt::format("path to the configuration file (default \"{}\")", DefaultConfigPath())
            : std::string(def.help);
    if (def.value_name.empty()) {
      out += fmt::format("  -{}\n    \t{}\n", def.name, help);
    } else {
      out += fmt::format("  -{} {}\n    \t{}\n", def.name, def.value_name, help);
    }
  }
  out += fmt::format(
      "Without -check, -once or -capture, {} runs as the service. Options start with - or --; "
      "values follow as -config FILE or -config=FILE.\n",
      program);
  return out;
}

Result<Options> ParseOptions(std::string_view program, const std::vector<std::string>& args) {
  auto parsed = Parse(args);
  // The problem goes first, on its own line, so that it is not lost below the long list.
  if (!parsed) return Fail(Errorf("{}\n{}", parsed.error(), Usage(program)));
  return parsed;
}

Result<Options> ParseOptions(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // With argc 0 there is no program name in argv[0], so the usage falls back to the service name.
  const std::string program = argc > 0 ? argv[0] : std::string(kServiceName);
  return ParseOptions(program, args);
}

}  // namespace varnel
