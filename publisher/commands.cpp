// The commands' options and help texts, the command-line reader built on them, and the wrapping
// of long refusals: one table, so that what --help says is what the reader accepts.
#include <algorithm>
#include <sstream>

#include "publisher/publisher.h"

namespace brellium::publisher {

namespace {

// Options that several commands share are defined once, so their help reads the same in each list.
// A nullptr in the value place marks a switch, for which parse_arguments refuses a value.
const OptionEntry kSite{"site", "SITE_DIR", "the update site's folder (a copy that only you can write)"};
const OptionEntry kChannel{"channel", "NAME", "the channel (default: the client's own for pack, else stable)"};
const OptionEntry kKey{"key", "SECRET", "a release key's secret key file; repeat to sign with each (at most 8)"};
const OptionEntry kPassword{"password-file", "FILE",
                            "the password of an encrypted secret key on the file's first line (one for all, "
                            "or one per key in the same order)"};
const OptionEntry kExpires{"expires", "DAYS",
                           "how long the release signature is valid (default 30, with a freshness key 365; at most "
                           "3650)"};
const OptionEntry kPublicKey{"public-key", "KEY",
                             "a public key (base64 line or .pub file) trusted to have signed the current response"};
const OptionEntry kLostKey{"lost-key", nullptr,
                           "sign although no key the current release's clients trust signs (see \"Lost key\")"};
const OptionEntry kRetireKey{"retire-key", nullptr,
                             "a key that signs the current response stops signing (last step of a key rotation)"};
const OptionEntry kFreshnessKey{"freshness-key", "SECRET",
                                "the freshness key's secret key file: adds the freshness signature"};
const OptionEntry kFreshnessPassword{"freshness-password-file", "FILE", "the freshness key's password file"};
const OptionEntry kFreshnessExpires{"freshness-expires", "DAYS",
                                    "how long the freshness signature is valid (default 7; never past the release "
                                    "signature's expiry)"};
const OptionEntry kOlder{"allow-older-signature", nullptr,
                         "sign with a time older than the current signature (a clock ran ahead)"};

// Must stay below the option constants, since objects in one file are initialised in order and
// this table reads them. Its order is also that of the list in the usage text and of the search
// for a similar command name.
const std::vector<CommandEntry> kCommands = {
    {"keygen",
     "keygen --public FILE --secret FILE [--password-file FILE] [--freshness] [--force]",
     "make a minisign key pair: a release key, or with --freshness a freshness key",
     {{"public", "FILE", "where the public key goes"},
      {"secret", "FILE", "where the secret key goes (mode 0600)"},
      {"password-file", "FILE", "encrypt the secret key with the password on the file's first line"},
      {"freshness", nullptr, "a freshness key (update.freshness_key): it can only refresh, never sign a release"},
      {"force", nullptr, "replace existing files"}}},
    {"pack",
     "pack CLIENT_DIR --site SITE_DIR [--key SECRET]... [options]",
     "publish a client tree: package, chunk map, version response and signature",
     {kSite,
      kChannel,
      {"minimum", "V", "minimum_supported_version: older clients update even to an older offer"},
      {"rollout", "N", "offer the release to N % of the clients first (0 halts; change it with rollout)"},
      {"mirror", "URL", "a download mirror (http:// or https://; repeatable; \"/\" at the end adds the file name)"},
      kKey,
      kPassword,
      kExpires,
      {"signed-at", "UNIX", "the signing time (default now; never in the future)"},
      {"allow-downgrade", nullptr, "publish a version that is not newer than the one offered"},
      {"rotate-key", nullptr, "the client's keys hold none of the signing keys (a one-step key hand-over)"},
      {"drop-key", nullptr, "the client holds no key although the site is signed (its clients stop checking)"},
      kLostKey,
      kRetireKey,
      kOlder,
      {"new-channel", nullptr, "the client's own channel has no response on the site yet"},
      kFreshnessKey,
      kFreshnessPassword,
      kFreshnessExpires,
      {"stage", nullptr, "write the response beside the live one (api/app/staged/), for verify --staged and promote"},
      {"whole-client", nullptr,
       "the tree is a whole client (launcher, runtime, Lib, tcl): its version.json names client_entries"}}},
    {"resign",
     "resign --site SITE_DIR (--key SECRET... | --freshness-key SECRET --public-key KEY...) [options]",
     "refresh the signature of the response the site offers, unchanged, after verifying it",
     {kSite,
      kChannel,
      kKey,
      kPassword,
      kExpires,
      kPublicKey,
      kFreshnessKey,
      kFreshnessPassword,
      kFreshnessExpires,
      kLostKey,
      kRetireKey,
      kOlder,
      {"allow-expired", nullptr, "refresh a signature that has expired already (check the site first)"}}},
    {"rollout",
     "rollout PERCENT --site SITE_DIR --key SECRET... [options]",
     "change the share of clients offered the current release (0 halts), re-signing only that member",
     {kSite, kChannel, kKey, kPassword, kExpires, kPublicKey, kFreshnessKey, kFreshnessPassword, kFreshnessExpires,
      kRetireKey, kOlder}},
    {"promote",
     "promote --site SITE_DIR [--channel NAME] [--allow-downgrade]",
     "publish the staged release: its signature and response replace the live ones, unchanged",
     {kSite, kChannel, {"allow-downgrade", nullptr, "promote a version that is not newer than the live one"}}},
    {"verify",
     "verify SERVER_URL [--public-key KEY]... [--channel NAME] [--current-version V] [--staged]",
     "a client's dry run against the real server; exit status 1 when a step fails",
     {{"staged", nullptr, "check the staged release (api/app/staged/version) instead of the live one"},
      {"channel", "NAME", "the client's channel (default stable)"},
      {"current-version", "V", "the client's version (default 0.0.0)"},
      {"public-key", "KEY", "a key the client trusts (base64 line or .pub file); repeatable"},
      {"freshness-key", "KEY", "the freshness key the client requires (update.freshness_key: base64 line or .pub)"}}},
};

// Levenshtein distance, computed in a single row: after pass i, row[j] is the cost of turning the
// first i characters of a into the first j of b. A swap counts as two changes, so pakc is 2 away
// from pack.
std::size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // diagonal holds the previous row's value at j - 1, which row[j - 1] no longer does once it
    // has been overwritten; up saves the next one before the write.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

}  // namespace

const std::vector<CommandEntry>& commands() { return kCommands; }

const CommandEntry* find_command(const std::string& name) {
  for (const CommandEntry& command : kCommands) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

// Suggests the first command in table order within two changes, not the nearest one. sign gives
// resign, two insertions away; a name further from them all gets no suggestion.
std::string unknown_command_text(const std::string& name) {
  std::string text = "unknown command " + name;
  for (const CommandEntry& command : kCommands) {
    if (edit_distance(name, command.name) <= 2) return text + "; did you mean " + command.name + "?";
  }
  return text;
}

std::string usage_text() {
  std::string text =
      "usage: brellium_publish COMMAND [options]   (brellium_publish COMMAND --help for its options)\n\n";
  for (const CommandEntry& command : kCommands) {
    std::string name = command.name;
    // min keeps the unsigned subtraction from wrapping if a name is longer than 8 characters.
    // rollout has 7 and gets one space.
    text += "  " + name + std::string(8 - std::min<std::size_t>(8, name.size()), ' ') + command.summary + "\n";
  }
  text += "\n  --help     this text\n  --version  the tool's version\n";
  return text;
}

std::string command_help(const CommandEntry& command) {
  std::string text = "usage: brellium_publish " + std::string(command.synopsis) + "\n\n" + command.summary + "\n\n";
  std::size_t width = 0;
  std::vector<std::string> heads;
  for (const OptionEntry& option : command.options) {
    heads.push_back("--" + std::string(option.name) + (option.value ? " " + std::string(option.value) : ""));
    width = std::max(width, heads.back().size());
  }
  for (std::size_t i = 0; i < heads.size(); ++i) {
    // width is the largest head size, so the subtraction cannot wrap. For promote the widest head
    // is --allow-downgrade with 17 characters; --site SITE_DIR has 15 and gets 4 spaces, so that
    // the help text of both starts after 21 characters.
    const std::string head = "  " + heads[i] + std::string(width - heads[i].size() + 2, ' ');
    text += wrap_paragraph(command.options[i].help, HELP_WIDTH, head, std::string(head.size(), ' '));
  }
  text += "\nOptions take their value as \"--name value\" or \"--name=value\". See docs/update-server.md.\n";
  return text;
}

// Options and positional arguments may be mixed in any order. Values are kept as text without a
// check of their form, and the first mistake throws a PublishError.
Arguments parse_arguments(const std::vector<std::string>& args, const CommandEntry& command) {
  Arguments parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone -- and arguments with a single dash count as positional.
    if (arg.rfind("--", 0) != 0 || arg == "--") {
      parsed.positional.push_back(arg);
      continue;
    }
    std::string name = arg.substr(2);
    std::optional<std::string> value;
    // Cuts at the first = only, so --channel=a=b gives the value a=b. The value is copied before
    // resize shortens name.
    if (const std::size_t equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    }
    // The whole name must match: a shortened one such as --chan is an error, though it earns a
    // suggestion.
    const auto option = std::find_if(command.options.begin(), command.options.end(),
                                     [&](const OptionEntry& o) { return name == o.name; });
    if (option == command.options.end()) {
      std::string text = "unknown option --" + name + " for " + command.name;
      // Starting at 3 admits only names one or two changes away. A typed beginning of at least
      // three letters counts as distance 1, and an equal distance does not replace an earlier
      // find: in pack, --fresh suggests freshness-key, not freshness-expires.
      std::size_t best = 3;
      std::string suggestion;
      for (const OptionEntry& o : command.options) {
        const std::size_t distance = edit_distance(name, o.name);
        const bool prefix = std::string(o.name).rfind(name, 0) == 0 && name.size() >= 3;
        if (distance < best || (prefix && best > 1)) {
          best = prefix ? 1 : distance;
          suggestion = o.name;
        }
      }
      if (!suggestion.empty()) text += "; did you mean --" + suggestion + "?";
      throw PublishError(text + " (brellium_publish " + command.name + " --help lists them)");
    }
    if (!option->value) {
      // value is set even for --force=, so an empty value is refused as well.
      if (value) throw PublishError("--" + name + " takes no value");
      parsed.options[name].push_back("");
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) throw PublishError("--" + name + " needs a value (" + option->value + ")");
      // The next argument is taken whatever it looks like, even with dashes in front. ++i steps
      // over it, so that the loop does not read it again as an option.
      value = args[++i];
    }
    // Repeats are kept in the order given, which lets several --password-file values pair up with
    // the --key values.
    parsed.options[name].push_back(*value);
  }
  return parsed;
}

// The command must be a name in the table, since find_command returns nullptr for others.
Arguments parse_arguments(const std::vector<std::string>& args, const std::string& command) {
  return parse_arguments(args, *find_command(command));
}

// Fills lines greedily, counting bytes. Runs of blanks and line breaks in text become one space, a
// word longer than the width stays whole, and an empty text gives first and a line break.
std::string wrap_paragraph(const std::string& text, std::size_t width, const std::string& first,
                           const std::string& hang) {
  std::string out = first;
  std::size_t column = first.size();
  bool at_start = true;
  std::istringstream words(text);
  std::string word;
  while (words >> word) {
    // The 1 is the space before the word. at_start keeps the first word of a line from being moved
    // down again, which would leave an empty line.
    if (!at_start && column + 1 + word.size() > width) {
      out += "\n" + hang;
      column = hang.size();
      at_start = true;
    }
    if (!at_start) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    at_start = false;
  }
  return out + "\n";
}

// Wraps each line of text by itself, so its own line breaks stay. The first line gets the program
// name; later ones keep their indent, and what wraps from them hangs two columns deeper.
std::string wrap_refusal(const std::string& text) {
  std::string out;
  std::istringstream lines(text);
  std::string line;
  bool first = true;
  while (std::getline(lines, line)) {
    // A blank line gives npos, which min turns into the line's length, so that substr stays in
    // range.
    const std::size_t own = std::min(line.find_first_not_of(' '), line.size());
    const std::string indent(own, ' ');
    out += first ? wrap_paragraph(line, REFUSAL_WIDTH, "brellium_publish: ", "  ")
                 : wrap_paragraph(line.substr(own), REFUSAL_WIDTH, indent, indent + "  ");
    first = false;
  }
  return out;
}

}  // namespace brellium::publisher
