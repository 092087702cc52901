// The client's own version.json as pack reads it: stricter than the launcher, since what pack
// accepts is what every client that installs the release runs with. A member named twice
// anywhere, and an `update` or a key member that is not the shape clients read, are refusals.
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "launcher/base/errors.h"
#include "launcher/base/json_record.h"
#include "launcher/signing/minisign.h"
#include "launcher/signing/signed_response.h"
#include "publisher/publisher.h"

namespace brellium::publisher {

namespace {

// Finds the first member named twice in one object, as "update.public_key".
class DuplicateFinder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // The path of the first repeated member; later ones do not replace it, because key checks that
  // it is still empty.
  std::string duplicate;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    levels_.push_back({true, {}, ""});
    return true;
  }
  // The name goes into the set of the innermost object alone, so the same name in two different
  // objects is no repeat. current then tells path which member a nested level belongs to.
  bool key(string_t& name) override {
    Level& level = levels_.back();
    if (!level.names.insert(name).second && duplicate.empty()) duplicate = path() + name;
    level.current = name;
    return true;
  }
  bool end_object() override { return end(); }
  // Lists get a level too, so that end_array pops what start_array pushed and the names of the
  // outer object are on top again afterwards.
  bool start_array(std::size_t) override {
    levels_.push_back({false, {}, "[]"});
    return true;
  }
  bool end_array() override { return end(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Level {
    bool object;
    std::set<std::string> names;
    std::string current;
  };
  std::vector<Level> levels_;

  bool value() { return true; }
  bool end() {
    levels_.pop_back();
    return true;
  }
  // Joins the members that lead to the innermost level and leaves that level out, since key adds
  // its name. For public_key repeated inside update, the outer level gives "update." and the
  // result is update.public_key.
  std::string path() const {
    std::string text;
    for (std::size_t i = 0; i + 1 < levels_.size(); ++i) text += levels_[i].current + (levels_[i].object ? "." : "");
    return text;
  }
};

// The kind of a JSON value in words, for a refusal.
std::string kind_of(const Record& value) {
  // true and false are spelled out, so that update: false is refused as "update is false, not an
  // object". The default takes the integer and floating-point types.
  switch (value.type()) {
    case Record::value_t::null: return "null";
    case Record::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case Record::value_t::string: return value.get_ref<const std::string&>().empty() ? "an empty string" : "a string";
    case Record::value_t::array: return value.empty() ? "an empty list" : "a list";
    case Record::value_t::object: return value.empty() ? "an empty object" : "an object";
    default: return "a number";
  }
}

}  // namespace

Record read_client_version_file(const fs::path& file) {
  Record client;
  std::string bytes;
  try {
    client = read_json_file(file);
    bytes = read_file_bytes(file);
  } catch (const Failure& e) {
    throw PublishError("cannot read the client's version.json: " + std::string(e.what()));
  }
  if (!client.is_object()) throw PublishError("the client's version.json does not hold a JSON object");
  if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) bytes.erase(0, 3);
  DuplicateFinder finder;
  // client cannot show repeats, as the parser has kept one value for each name, so the raw bytes
  // are parsed again with a handler that is told of each key in turn.
  nlohmann::json::sax_parse(bytes, &finder);
  if (!finder.duplicate.empty()) {
    throw PublishError("the client's version.json names " + finder.duplicate +
                       " twice: clients read only the last one, which is not what the file seems to say");
  }
  return client;
}

// An empty result means an unsigned client: update or public_key is absent. A member that is there
// in the wrong shape throws, so a mistake such as "public_key": "" does not pass as unsigned.
std::vector<MinisignPublicKey> client_release_keys(const Record& client) {
  const auto update = client.find("update");
  if (update == client.end()) return {};
  if (!update->is_object()) {
    throw PublishError("the client's version.json: update is " + kind_of(*update) +
                       ", not an object: clients would fail every check (\"update.public_key is invalid\")");
  }
  const auto member = update->find("public_key");
  if (member == update->end()) return {};
  // Tests only the kind and that it is not empty; the keys themselves are left to
  // required_public_keys. is_string must come first, because get_ref throws on another type.
  const bool shaped = (member->is_string() && !member->get_ref<const std::string&>().empty()) ||
                      (member->is_array() && !member->empty());
  if (!shaped) {
    throw PublishError("the client's version.json: update.public_key is " + kind_of(*member) +
                       ", not a key or a list of keys: leave the member out for an unsigned client");
  }
  std::vector<MinisignPublicKey> keys;
  try {
    keys = required_public_keys(client);
  } catch (const LauncherError& e) {
    throw PublishError(std::string("the client's version.json: ") + e.what());
  }
  return keys;
}

}  // namespace brellium::publisher
