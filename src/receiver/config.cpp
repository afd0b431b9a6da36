/*
 * Reads, checks and stores the receiver's configuration. read_config turns JSON text into a
 * ReceiverConfig or an error with a detailed message and a display message; it checks types and
 * names, while validate judges whether the values can work for the chosen transport. load runs
 * both on the stored file and falls back to a fresh configuration when the file is absent or
 * unusable, and save writes the form that read_config accepts. normalise is a separate step that
 * neither load nor save performs.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>

#include "common/json.h"
#include "common/text.h"
#include "mqtt/client.h"
#include "platform/files.h"
#include "receiver/receiver.h"

namespace vantor::receiver {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The order is part of the format: an index here selects the case in read_field, the display
// message in data_error and the position in the array form. Moving or inserting a name means
// changing those and kPasswordField together.
constexpr std::array<std::string_view, 12> kFieldNames = {
    "enabled", "transport", "format",   "serialPort", "baudRate", "bindIp",
    "port",    "brokerUrl", "topic",    "clientId",   "username", "password"};
constexpr std::size_t kPasswordField = 11;

// Used in both directions, by read_enum for parsing and by to_string for output, so a name written
// to the file can be read back.
constexpr std::array<std::pair<std::string_view, Transport>, 4> kTransports = {{{"serial", Transport::Serial},
                                                                               {"udp", Transport::Udp},
                                                                               {"tcp-listen", Transport::TcpListen},
                                                                               {"mqtt", Transport::Mqtt}}};
constexpr std::array<std::pair<std::string_view, Format>, 4> kFormats = {{{"raw", Format::Raw},
                                                                         {"json-lines", Format::JsonLines},
                                                                         {"postcard", Format::Postcard},
                                                                         {"remote-id", Format::RemoteId}}};

// Describes a value for an error message, with scalars shown as JSON, for instance integer `5`.
// Arrays and objects are named by kind only, which keeps their content out of the message.
std::string type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean `" + v.dump() + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const json& v, std::string_view expected) {
  return "invalid type: " + type_name(v) + ", expected " + std::string(expected);
}

template <typename E, std::size_t N>
std::optional<std::string> read_enum(const json& v, const std::array<std::pair<std::string_view, E>, N>& names,
                                     E& out) {
  std::string expected;
  // Builds the list for both error messages, such as `serial`, `udp`, `tcp-listen`, `mqtt`.
  for (std::size_t i = 0; i < N; ++i) expected += (i ? ", `" : "`") + std::string(names[i].first) + "`";
  if (!v.is_string()) return invalid_type(v, "one of " + expected);
  const auto& s = v.get_ref<const std::string&>();
  for (const auto& [name, value] : names) {
    if (s == name) {
      out = value;
      return std::nullopt;
    }
  }
  return "unknown variant `" + s + "`, expected one of " + expected;
}

// A JSON integer in 0..max; a float (even 5.0) or a negative number is refused.
template <typename U>
std::optional<std::string> read_unsigned(const json& v, std::uint64_t max, std::string_view type, U& out) {
  // The JSON library stores a parsed integer without a minus sign as unsigned, so -1 falls to the
  // next test and 5.0 to the last. For a u16 field, 70000 is refused here before the cast could
  // cut it to 4464.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > max) return "invalid value: integer `" + v.dump() + "`, expected " + std::string(type);
    out = static_cast<U>(n);
    return std::nullopt;
  }
  if (v.is_number_integer()) return "invalid value: integer `" + v.dump() + "`, expected " + std::string(type);
  return invalid_type(v, type);
}

std::optional<std::string> read_string(const json& v, std::string& out) {
  if (!v.is_string()) return invalid_type(v, "a string");
  out = v.get<std::string>();
  return std::nullopt;
}

// Reads one value into the field that index names in kFieldNames. The field is written only when
// the type fits, but fields set by earlier calls remain, so a caller must discard c after an
// error. The default case stands for index 11; callers keep index below 12.
std::optional<std::string> read_field(std::size_t index, const json& v, ReceiverConfig& c) {
  switch (index) {
    case 0:
      if (!v.is_boolean()) return invalid_type(v, "a boolean");
      c.enabled = v.get<bool>();
      return std::nullopt;
    case 1: return read_enum(v, kTransports, c.transport);
    case 2: return read_enum(v, kFormats, c.format);
    case 3:
      if (!v.is_string()) return invalid_type(v, "a string");
      c.serialPort = v.get<std::string>();
      return std::nullopt;
    case 4: return read_unsigned(v, UINT32_MAX, "u32", c.baudRate);
    case 5: return read_string(v, c.bindIp);
    case 6: return read_unsigned(v, UINT16_MAX, "u16", c.port);
    case 7: return read_string(v, c.brokerUrl);
    case 8: return read_string(v, c.topic);
    case 9: return read_string(v, c.clientId);
    case 10: return read_string(v, c.username);
    default: return read_string(v, c.password);
  }
}

constexpr std::size_t kNoField = kFieldNames.size();

// `field`: the index of the field whose value broke the rules, kNoField when the error is not one field's value.
ConfigReadError data_error(std::string message, std::size_t field = kNoField) {
  // Fields 0 to 2 and errors without a field keep the general message; the rest get the message of
  // their transport group. The upper bound in the last test keeps kNoField, which is 12, out of
  // the MQTT group.
  std::string_view display = kConfigBodyInvalidMessage;
  if (field == 3 || field == 4) display = kSerialInvalidMessage;
  if (field == 5 || field == 6) display = kListenInvalidMessage;
  if (field >= 7 && field < kNoField) display = kMqttInvalidMessage;
  return {ConfigReadError::Kind::Data, std::move(message), display};
}

// "COM" followed by an optional '+' and a decimal number 1..65535 (leading zeros allowed).
bool is_com_name(std::string_view name) {
  // Only upper case matches, so "com3" passes only after normalise has turned it into "COM3".
  if (!name.starts_with("COM")) return false;
  std::string_view digits = name.substr(3);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return false;
  std::uint32_t value = 0;
  for (char ch : digits) {
    if (!is_ascii_digit(ch)) return false;
    value = value * 10 + static_cast<std::uint32_t>(ch - '0');
    // Testing after each digit keeps value at 65535 or less before the next multiplication, so a
    // long run of digits cannot overflow 32 bits.
    if (value > 65535) return false;
  }
  return value >= 1;
}

// Neither multicast (224.0.0.0/4) nor the limited broadcast address: a listener there would not receive a sender's
// own traffic, or would receive everyone's.
bool is_unicast_v4(const unsigned char* b) {
  // b points to four bytes in network order, so b[0] is the first part of the dotted address.
  const bool broadcast = b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
  return !broadcast && (b[0] < 224 || b[0] > 239);
}

// Dotted-decimal IPv4 (four decimal parts, no leading zeros) or an IPv6 address without a zone, and an address one
// listens on: not multicast (ff00::/8, or IPv4 multicast) nor broadcast, IPv4-mapped IPv6 judged as its IPv4 form.
bool is_listen_address(const std::string& text) {
  std::array<unsigned char, 16> b{};
  if (::inet_pton(AF_INET, text.c_str(), b.data()) == 1) return is_unicast_v4(b.data());
  if (::inet_pton(AF_INET6, text.c_str(), b.data()) != 1 || b[0] == 0xff) return false;
  const bool mapped = std::all_of(b.begin(), b.begin() + 10, [](unsigned char x) { return x == 0; }) &&
                      b[10] == 0xff && b[11] == 0xff;
  return !mapped || is_unicast_v4(b.data() + 12);
}

}  // namespace

// Gives the name used in JSON, or an empty view for a value that is not in the table.
std::string_view to_string(Transport t) {
  for (const auto& [name, value] : kTransports)
    if (value == t) return name;
  return {};
}

std::string_view to_string(Format f) {
  for (const auto& [name, value] : kFormats)
    if (value == f) return name;
  return {};
}

// Accepts an object with named fields or an array in the order of kFieldNames; fields not given
// keep the initial values of ReceiverConfig. password_given may be null. It reports presence, not
// content, so an empty password counts as given, and it is meaningful only when a configuration is
// returned, because a later field can still fail after it was set.
std::variant<ReceiverConfig, ConfigReadError> read_config(std::string_view json_text, bool* password_given) {
  if (password_given) *password_given = false;
  try {
    auto parsed = parse_json(json_text);
    // Text that is not JSON is reported as Syntax; the later errors concern well-formed JSON and
    // are Data.
    if (auto* err = std::get_if<std::string>(&parsed)) return ConfigReadError{ConfigReadError::Kind::Syntax, *err, kJsonBodyInvalidMessage};
    const json& value = std::get<json>(parsed);
    ReceiverConfig c;
    if (value.is_object()) {
      // A repeated key collapses in the parsed object; a second, stricter parse tells whether there was one.
      if (std::holds_alternative<std::string>(parse_json(json_text, {.reject_duplicate_keys = true})))
        return data_error("duplicate field in struct ReceiverConfig");
      // The parsed object iterates in key order, not in the order of the text, so with several bad
      // fields the alphabetically first one is reported.
      for (const auto& [key, field] : value.items()) {
        std::size_t index = 0;
        while (index < kFieldNames.size() && kFieldNames[index] != key) ++index;
        if (index == kFieldNames.size()) {
          std::string expected;
          for (std::size_t i = 0; i < kFieldNames.size(); ++i)
            expected += (i ? ", `" : "`") + std::string(kFieldNames[i]) + "`";
          return data_error("unknown field `" + key + "`, expected one of " + expected);
        }
        if (auto err = read_field(index, field, c)) return data_error("`" + key + "`: " + *err, index);
        if (index == kPasswordField && password_given) *password_given = true;
      }
      return c;
    }
    // The array may be shorter than the field list: [true, "udp"] sets enabled and transport only.
    // Extra elements are refused before any is read.
    if (value.is_array()) {
      if (value.size() > kFieldNames.size())
        return data_error("invalid length " + std::to_string(value.size()) +
                          ", expected struct ReceiverConfig with at most " + std::to_string(kFieldNames.size()) +
                          " elements");
      for (std::size_t i = 0; i < value.size(); ++i)
        if (auto err = read_field(i, value[i], c))
          return data_error("element " + std::to_string(i) + ": " + *err, i);
      // The password is the last of the twelve positions, so it was given only if the array is
      // full.
      if (password_given) *password_given = value.size() > kPasswordField;
      return c;
    }
    return data_error(invalid_type(value, "struct ReceiverConfig"));
  } catch (const std::exception& e) {
    // An exception from the JSON library or a conversion becomes an ordinary data error for the
    // caller.
    return data_error(e.what());
  }
}

namespace {

// The ordered type keeps keys in the sequence written here. With the password, the keys are
// exactly those of kFieldNames, so the text can be read back. Without it, passwordSet tells only
// whether one exists, and read_config would refuse that key as unknown.
nlohmann::ordered_json config_json(const ReceiverConfig& c, bool with_password) {
  nlohmann::ordered_json j;
  j["enabled"] = c.enabled;
  j["transport"] = to_string(c.transport);
  j["format"] = to_string(c.format);
  j["serialPort"] = c.serialPort;
  j["baudRate"] = c.baudRate;
  j["bindIp"] = c.bindIp;
  j["port"] = c.port;
  j["brokerUrl"] = c.brokerUrl;
  j["topic"] = c.topic;
  j["clientId"] = c.clientId;
  j["username"] = c.username;
  if (with_password) j["password"] = c.password;
  else j["passwordSet"] = !c.password.empty();
  return j;
}

}  // namespace

nlohmann::ordered_json config_to_json(const ReceiverConfig& c) { return config_json(c, false); }

// Contains the password as plain text, which is why save creates the file with owner-only access.
std::string config_file_text(const ReceiverConfig& c) { return config_json(c, true).dump(2); }

// Returns nothing when the configuration is acceptable, otherwise the message to display. A
// disabled configuration is accepted as it stands, and an enabled one is judged only by its own
// transport's fields, so a bad broker address does not block a serial receiver.
std::optional<std::string_view> validate(const ReceiverConfig& c) {
  if (!c.enabled) return std::nullopt;
  if (c.transport == Transport::Serial) {
    if (!is_com_name(c.serialPort) || c.baudRate < kMinBaudRate || c.baudRate > kMaxBaudRate)
      return kSerialInvalidMessage;
    return std::nullopt;
  }
  if (c.transport == Transport::Mqtt) {
    if (!mqtt::parse_broker_url(c.brokerUrl) || !mqtt::is_topic_filter(c.topic) || !mqtt::is_client_id(c.clientId) ||
        !mqtt::is_credential(c.username) || !mqtt::is_credential(c.password))
      return kMqttInvalidMessage;
    return std::nullopt;
  }
  // Reached by the two listening transports, UDP and TCP. Port 0 would let the system pick a port
  // that senders could not know, and kStationPort is refused as well.
  if (!is_listen_address(c.bindIp) || c.port == 0 || c.port == kStationPort) return kListenInvalidMessage;
  return std::nullopt;
}

// Brings the serial port name into the form is_com_name expects, for example "com3" to "COM3". The
// root locale makes the result independent of the system language; under Turkish rules, i would
// not become a plain I. The result is built apart because trimmed still points into c.serialPort.
void normalise(ReceiverConfig& c) {
  const std::string_view trimmed = trim_unicode_space(c.serialPort);
  std::string upper;
  icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), static_cast<int32_t>(trimmed.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(upper);
  c.serialPort = std::move(upper);
}

// Has three outcomes: no file gives a fresh configuration without a message, an unusable file
// gives the same fresh configuration with the startup message, and a good file gives its own
// content without a message. The file itself is not changed.
LoadedConfig load(const fs::path& data_root) {
  const fs::path path = data_root / kConfigFileName;
  std::error_code ec;
  // A file whose metadata cannot be read counts as absent.
  LoadedConfig fresh;
  fresh.config.clientId = mqtt::new_client_id();
  if (!fs::exists(fs::status(path, ec)) || ec) return fresh;
  LoadedConfig invalid{fresh.config, std::string(kStartupInvalidMessage)};
  const auto size = fs::file_size(path, ec);
  // A file over the limit is turned away by its size, before anything is read.
  if (ec || size > kConfigFileLimit) return invalid;
  std::ifstream in(path, std::ios::binary);
  if (!in) return invalid;
  // One byte more than the limit, so a file that is too long shows itself by filling the extra
  // byte.
  std::string text(kConfigFileLimit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Reading a shorter file normally ends with the eof and fail flags set, so only bad() signals a
  // real error here; gcount gives the true length.
  if (in.bad()) return invalid;
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kConfigFileLimit) return invalid;  // grew since its size was read
  auto read = read_config(text);
  auto* config = std::get_if<ReceiverConfig>(&read);
  // Filled in before validation so that a file without a client id is not refused for that. The
  // new id exists only in the returned configuration until it is saved, so each load of such a
  // file makes another.
  if (config && config->clientId.empty()) config->clientId = mqtt::new_client_id();
  // validate returns a value when it finds a problem, so a true result here means refusal.
  if (!config || validate(*config)) return invalid;
  return {std::move(*config), std::nullopt};
}

// Replaces the file as one atomic step, so a failure part way does not leave a half-written
// configuration for load. It does not validate, so the caller must have done so. A default error
// code means success.
std::error_code save(const fs::path& data_root, const ReceiverConfig& c) {
  if (auto failure = platform::write_file_atomically(data_root / kConfigFileName, config_file_text(c),
                                                     platform::kOwnerOnly))
    return {failure->err, std::system_category()};
  return {};
}

}  // namespace vantor::receiver
