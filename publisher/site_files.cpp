#include <chrono>
#include <fstream>
#include <system_error>

#include "launcher/base/errors.h"
#include "launcher/base/json_record.h"
#include "launcher/signing/minisign.h"
#include "launcher/signing/signed_response.h"
#include "publisher/publisher.h"

namespace brellium::publisher {

std::optional<std::string> Arguments::value(const std::string& name) const {
  auto it = options.find(name);
  if (it == options.end() || it->second.empty()) return std::nullopt;
  return it->second.back();
}

std::vector<std::string> Arguments::values(const std::string& name) const {
  auto it = options.find(name);
  return it == options.end() ? std::vector<std::string>{} : it->second;
}

Arguments parse_arguments(const std::vector<std::string>& args, const std::vector<std::string>& value_options,
                          const std::vector<std::string>& flags) {
  Arguments parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.rfind("--", 0) != 0) {
      parsed.positional.push_back(arg);
      continue;
    }
    const std::string name = arg.substr(2);
    if (std::find(flags.begin(), flags.end(), name) != flags.end()) {
      parsed.options[name].push_back("");
    } else if (std::find(value_options.begin(), value_options.end(), name) != value_options.end()) {
      if (i + 1 >= args.size()) throw PublishError(arg + " needs a value");
      parsed.options[name].push_back(args[++i]);
    } else {
      throw PublishError("unknown option " + arg);
    }
  }
  return parsed;
}

std::optional<std::string> password_from(const Arguments& arguments) {
  auto file = arguments.value("password-file");
  if (!file) return std::nullopt;
  std::string text = read_file_bytes(*file);
  std::size_t end = text.find_first_of("\r\n");
  if (end != std::string::npos) text.resize(end);
  if (text.empty()) throw PublishError("the password file " + *file + " holds no password");
  return text;
}

MinisignKeyPair load_secret_key(const fs::path& file, const std::optional<std::string>& password) {
  std::string text;
  try {
    text = read_file_bytes(file);
  } catch (const IoError& e) {
    throw PublishError("cannot read the secret key: " + std::string(e.what()));
  }
  try {
    return unlock_secret_key(parse_secret_key_file(text), password);
  } catch (const LauncherError& e) {
    throw PublishError("secret key " + file.string() + ": " + e.what());
  }
}

fs::path response_path(const fs::path& site, const std::string& channel) {
  if (channel.empty() || channel.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") !=
                             std::string::npos || channel == "." || channel == "..") {
    throw PublishError("channel name \"" + channel + "\" is not usable: use letters, digits, \".\", \"_\" and \"-\"");
  }
  return site / "api" / "app" / (channel == "stable" ? std::string("version") : "version-" + channel);
}

fs::path signature_path_for(const fs::path& response) {
  fs::path p = response;
  p += ".minisig";
  return p;
}

std::string sign_response(const MinisignKeyPair& key, const std::string& response_bytes, const std::string& channel,
                          std::int64_t signed_at, std::int64_t expires_days) {
  const std::int64_t expires = signed_at + expires_days * 86400;
  const MinisignSignature sig = sign_minisign(key, response_bytes, make_trusted_comment(signed_at, expires, channel),
                                              "signature from brellium_publish, key " + key_id_text(key.public_key.key_id));
  return format_signature(sig);
}

void write_file_atomically(const fs::path& path, const std::string& bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) throw PublishError("cannot create " + path.parent_path().string() + ": " + ec.message());
  fs::path temp = path;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) throw PublishError("cannot write " + temp.string());
  }
  fs::rename(temp, path, ec);
  if (ec) throw PublishError("cannot rename " + temp.string() + " to " + path.string() + ": " + ec.message());
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace brellium::publisher
