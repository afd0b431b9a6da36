// The receiver configuration: reading rules, validation, normalisation, the start-up load and the file save.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "receiver/receiver.h"

// Configurations here spell out the fields of the serial, UDP and TCP transports; the MQTT fields keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vantor::receiver {
namespace {

namespace fs = std::filesystem;

// A refused text adds a non-fatal failure and yields a default configuration, so the caller's
// comparison still runs and the test is marked failed even where defaults were expected.
ReceiverConfig read_ok(std::string_view text) {
  auto r = read_config(text);
  if (auto* e = std::get_if<ConfigReadError>(&r)) ADD_FAILURE() << text << ": " << e->message;
  return std::holds_alternative<ReceiverConfig>(r) ? std::get<ReceiverConfig>(r) : ReceiverConfig{};
}

// Both forms must lead to the same value: an object names its fields, while an array gives them by
// position in declaration order. An empty object and an empty array therefore both equal the
// defaults.
TEST(ReceiverConfigReading, ObjectAndArrayFormsWithDefaults) {
  EXPECT_EQ(read_ok("{}"), ReceiverConfig{});
  EXPECT_EQ(read_ok("[]"), ReceiverConfig{});
  // The initialisers follow the declaration order that the array form below also uses, so
  // reordering the struct's fields would change the meaning of both.
  ReceiverConfig full{true, Transport::TcpListen, Format::Postcard, "COM3", 9600, "::1", 9000};
  EXPECT_EQ(read_ok(R"({"enabled":true,"transport":"tcp-listen","format":"postcard","serialPort":"COM3",)"
                    R"("baudRate":9600,"bindIp":"::1","port":9000})"),
            full);
  EXPECT_EQ(read_ok(R"([true,"tcp-listen","postcard","COM3",9600,"::1",9000])"), full);
  // Missing trailing elements take their defaults; keys in any order.
  ReceiverConfig partial;
  partial.enabled = true;
  partial.transport = Transport::Udp;
  EXPECT_EQ(read_ok(R"([true,"udp"])"), partial);
  EXPECT_EQ(read_ok(R"( {"transport":"udp", "enabled":true} )"), partial);
  // These are the largest values of 32 and 16 bits. The refusal table in the next test tries
  // 4294967296 and 65536, one above each.
  EXPECT_EQ(read_ok(R"({"baudRate":4294967295,"port":65535})").baudRate, 4294967295u);
  EXPECT_EQ(read_ok(R"({"serialPort":"com3 "})").serialPort, "com3 ");  // reading does not normalise
}

// Text that is not one complete JSON value counts as Syntax. Well-formed JSON with a wrong key,
// type, range or element count counts as Data.
TEST(ReceiverConfigReading, RefusalsAreSyntaxOrData) {
  using K = ConfigReadError::Kind;
  struct Case {
    const char* name;
    std::string text;
    K kind;
  };
  // The NUL case passes its length because a plain literal would stop at the NUL and leave only
  // the valid object: 17 bytes of JSON, the NUL and two letters make 20. The array of thirteen is
  // one element longer than the twelve fields of a configuration.
  const Case cases[] = {
      {"empty", "", K::Syntax},
      {"truncated", R"({"enabled":true)", K::Syntax},
      {"trailing text", "{} x", K::Syntax},
      {"byte-order mark", "\xEF\xBB\xBF{}", K::Syntax},
      {"NUL byte ends nothing", std::string("{\"enabled\":false}\0xx", 20), K::Syntax},
      {"unknown key", R"({"enabled":false,"comment":"x"})", K::Data},
      {"repeated key", R"({"port":1,"port":2})", K::Data},
      {"enum in capitals", R"({"transport":"UDP"})", K::Data},
      {"enum not listed", R"({"format":"json"})", K::Data},
      {"enum not a string", R"({"format":1})", K::Data},
      {"boolean as number", R"({"enabled":1})", K::Data},
      {"null value", R"({"serialPort":null})", K::Data},
      {"baud over 32 bits", R"({"baudRate":4294967296})", K::Data},
      {"negative baud", R"({"baudRate":-1})", K::Data},
      {"float baud", R"({"baudRate":9600.0})", K::Data},
      {"port over 16 bits", R"({"port":65536})", K::Data},
      {"port as string", R"({"port":"8788"})", K::Data},
      {"thirteen elements", R"([false,"serial","raw","",115200,"127.0.0.1",8788,"","t","c","u","p",1])", K::Data},
      {"array element of wrong type", R"([false,"serial","raw",7])", K::Data},
      {"a string", R"("serial")", K::Data},
      {"null", "null", K::Data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_config(c.text);
    // The assertion has to be the fatal kind, since std::get on the next line would throw if the
    // text had been accepted. It ends the whole test, so later cases do not run after such a
    // failure.
    ASSERT_TRUE(std::holds_alternative<ConfigReadError>(r));
    EXPECT_EQ(std::get<ConfigReadError>(r).kind, c.kind) << std::get<ConfigReadError>(r).message;
  }
}

TEST(ReceiverConfigValidation, SerialAndListenRules) {
  // The address and port are fixed at values that the listen rules accept, so only the serial port
  // and baud rate can decide the outcome.
  auto serial = [](std::string port, std::uint32_t baud) {
    return ReceiverConfig{true, Transport::Serial, Format::Raw, std::move(port), baud, "127.0.0.1", 8788};
  };
  // The serial port is left empty, which a serial configuration may not have, so an accepted case
  // also shows that the serial rules are not applied to the listening transports.
  auto listen = [](Transport t, std::string ip, std::uint16_t port) {
    return ReceiverConfig{true, t, Format::JsonLines, "", 115200, std::move(ip), port};
  };
  struct Case {
    const char* name;
    ReceiverConfig config;
    // An empty optional means the configuration is accepted; otherwise it holds the exact message
    // expected.
    std::optional<std::string_view> expected;
  };
  const auto S = std::optional<std::string_view>(kSerialInvalidMessage);
  const auto L = std::optional<std::string_view>(kListenInvalidMessage);
  const Case cases[] = {
      {"COM7", serial("COM7", 115200), std::nullopt},
      {"COM+7", serial("COM+7", 115200), std::nullopt},
      {"COM65535", serial("COM65535", 115200), std::nullopt},
      {"COM007", serial("COM007", 115200), std::nullopt},
      {"COM0", serial("COM0", 115200), S},
      {"COM", serial("COM", 115200), S},
      {"COM+", serial("COM+", 115200), S},
      {"COM70000", serial("COM70000", 115200), S},
      {"COM65536", serial("COM65536", 115200), S},
      {"LPT1", serial("LPT1", 115200), S},
      {"COM7a", serial("COM7a", 115200), S},
      {"COM-7", serial("COM-7", 115200), S},
      {"lower case", serial("com7", 115200), S},
      {"empty port", serial("", 115200), S},
      {"baud 1200", serial("COM1", 1200), std::nullopt},
      {"baud 4000000", serial("COM1", 4000000), std::nullopt},
      {"baud 1199", serial("COM1", 1199), S},
      {"baud 4000001", serial("COM1", 4000001), S},
      {"udp 0.0.0.0", listen(Transport::Udp, "0.0.0.0", 1), std::nullopt},
      {"tcp 127.0.0.1", listen(Transport::TcpListen, "127.0.0.1", 8788), std::nullopt},
      {"tcp ::1", listen(Transport::TcpListen, "::1", 8788), std::nullopt},
      {"udp ::", listen(Transport::Udp, "::", 8788), std::nullopt},
      {"port 0", listen(Transport::Udp, "127.0.0.1", 0), L},
      {"localhost", listen(Transport::TcpListen, "localhost", 8788), L},
      {"empty ip", listen(Transport::Udp, "", 8788), L},
      {"ip with a space", listen(Transport::Udp, "127.0.0.1 ", 8788), L},
      {"leading zero", listen(Transport::Udp, "127.0.0.01", 8788), L},
      {"three parts", listen(Transport::Udp, "127.0.1", 8788), L},
      {"zone", listen(Transport::Udp, "fe80::1%lo", 8788), L},
      // The station's own port, on every address and both transports; 8786 and 8788 beside it are fine.
      {"tcp :: 8787", listen(Transport::TcpListen, "::", 8787), L},
      {"tcp 127.0.0.1 8787", listen(Transport::TcpListen, "127.0.0.1", 8787), L},
      {"tcp 0.0.0.0 8787", listen(Transport::TcpListen, "0.0.0.0", 8787), L},
      {"udp ::1 8787", listen(Transport::Udp, "::1", 8787), L},
      {"tcp 8786", listen(Transport::TcpListen, "::", 8786), std::nullopt},
      // Broadcast and multicast, IPv4, IPv6 and IPv4-mapped; the unicast neighbours of their ranges pass.
      {"broadcast", listen(Transport::Udp, "255.255.255.255", 8788), L},
      {"multicast 224.0.0.1", listen(Transport::Udp, "224.0.0.1", 8788), L},
      {"multicast 239.255.255.250", listen(Transport::Udp, "239.255.255.250", 8788), L},
      {"multicast ff02::1", listen(Transport::TcpListen, "ff02::1", 8788), L},
      {"mapped multicast", listen(Transport::Udp, "::ffff:224.0.0.251", 8788), L},
      {"mapped broadcast", listen(Transport::Udp, "::ffff:255.255.255.255", 8788), L},
      {"223.255.255.255", listen(Transport::Udp, "223.255.255.255", 8788), std::nullopt},
      {"mapped unicast", listen(Transport::Udp, "::ffff:192.168.1.2", 8788), std::nullopt},
      {"fe80::1", listen(Transport::Udp, "fe80::1", 8788), std::nullopt},
      {"serial ignores ip", ReceiverConfig{true, Transport::Serial, Format::Raw, "COM2", 9600, "x", 0}, std::nullopt},
      {"listen ignores serial", ReceiverConfig{true, Transport::Udp, Format::Raw, "", 0, "::1", 5}, std::nullopt},
      {"disabled is always valid", ReceiverConfig{false, Transport::Serial, Format::Raw, "", 0, "", 0}, std::nullopt},
      {"disabled udp", ReceiverConfig{false, Transport::Udp, Format::Raw, "", 0, "nope", 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Validation takes the text as it stands: "com7" is refused here, although normalise would
    // turn it into the accepted "COM7". Input typed by a user therefore has to be normalised
    // first.
    EXPECT_EQ(validate(c.config), c.expected);
  }
}

TEST(ReceiverConfigValidation, NormaliseTrimsAndUpperCases) {
  ReceiverConfig c;
  // The ideographic space takes three bytes in UTF-8, so trimming byte by byte with the ASCII
  // white-space set would leave it in place.
  c.serialPort = " \t com7\u3000 ";  // ideographic space is Unicode white space
  normalise(c);
  EXPECT_EQ(c.serialPort, "COM7");
  // One character of two bytes becomes two letters, which a mapping from one character to one
  // character cannot produce.
  c.serialPort = "com\xC3\x9F";  // sharp s becomes SS: full upper-casing
  normalise(c);
  EXPECT_EQ(c.serialPort, "COMSS");
}

// The file text and the JSON form differ on purpose. The file holds the password itself, as
// start-up has to read it back, while config_to_json gives only whether one is set. Comparing
// whole strings also pins the key order, the two-space indent and the absence of a final newline.
TEST(ReceiverConfigFile, PrettyTextInDeclarationOrder) {
  EXPECT_EQ(config_file_text(ReceiverConfig{}),
            "{\n  \"enabled\": false,\n  \"transport\": \"serial\",\n  \"format\": \"raw\",\n"
            "  \"serialPort\": \"\",\n  \"baudRate\": 115200,\n  \"bindIp\": \"127.0.0.1\",\n  \"port\": 8788,\n"
            "  \"brokerUrl\": \"\",\n  \"topic\": \"vantor/+/observations\",\n  \"clientId\": \"\",\n"
            "  \"username\": \"\",\n  \"password\": \"\"\n}");
  EXPECT_EQ(config_to_json(ReceiverConfig{}).dump(),
            R"({"enabled":false,"transport":"serial","format":"raw","serialPort":"","baudRate":115200,)"
            R"("bindIp":"127.0.0.1","port":8788,"brokerUrl":"","topic":"vantor/+/observations","clientId":"",)"
            R"("username":"","passwordSet":false})");
}

// Gives each test an empty folder of its own, which serves as the root passed to load and save,
// and removes it afterwards.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests that run at the same time in separate
    // processes out of each other's folders.
    root = fs::temp_directory_path() / ("receiver-config-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a run that ended before TearDown may have left a folder of this
    // name behind.
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }

  fs::path file() const { return root / "receiver-config.json"; }
  // Binary mode keeps the byte count exact, which the size-limit cases depend on. The temporary
  // stream is closed at the end of the statement, so a load that follows sees the whole text.
  void write(const std::string& text) { std::ofstream(file(), std::ios::binary) << text; }
  // A file that cannot be opened gives an empty string, the same as an empty file.
  std::string content(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path root;
};

TEST_F(ConfigFileTest, StartUpLoadOutcomes) {
  const std::optional<std::string> invalid = std::string(kStartupInvalidMessage);
  // A file without a client id gets a new one, kept in memory until the next save.
  const auto drawn_id = [](ReceiverConfig c) {
    EXPECT_TRUE(c.clientId.starts_with("vantor-")) << c.clientId;
    c.clientId.clear();
    return c;
  };
  // Absent: defaults, no message.
  auto absent = load(root);
  EXPECT_EQ(drawn_id(absent.config), ReceiverConfig{});
  EXPECT_EQ(absent.error, std::nullopt);

  // The two braces and 8190 spaces make 8192 bytes. The case with one more space is still valid
  // JSON, so only its size can be the reason for the refusal.
  const std::string padded = "{" + std::string(8190, ' ') + "}";  // exactly 8192 bytes
  const std::string valid_udp = R"({"enabled":true,"transport":"udp","bindIp":"0.0.0.0","port":9000})";
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> error;
  };
  // Loading validates as well as reads: enabled alone selects the serial transport with an empty
  // port, and "com3" is not upper-cased before the check. The valid UDP case must stay last,
  // because the check after the loop reads the file it leaves behind.
  const Case cases[] = {
      {"empty object", "{}", std::nullopt},
      {"8192 bytes", padded, std::nullopt},
      {"8193 bytes", padded + " ", invalid},
      {"only enabled", R"({"enabled":true})", invalid},
      {"lower-case port", R"({"enabled":true,"serialPort":"com3"})", invalid},
      {"malformed", "{\"enabled\":", invalid},
      {"unknown key", R"({"comment":"x"})", invalid},
      {"empty file", "", invalid},
      {"valid udp", valid_udp, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.text);
    auto loaded = load(root);
    EXPECT_EQ(loaded.error, c.error);
    if (c.error) {
      // A refused file contributes nothing, not even the fields that could be read:
      // {"enabled":true} still loads as disabled.
      EXPECT_EQ(drawn_id(loaded.config), ReceiverConfig{});
    }
    EXPECT_EQ(content(file()), c.text);  // never rewritten
  }
  // Reads the text written by the last case of the table and checks that its values arrive, with
  // defaults for the fields it does not name.
  EXPECT_EQ(drawn_id(load(root).config),
            (ReceiverConfig{true, Transport::Udp, Format::Raw, "", 115200, "0.0.0.0", 9000}));

  // Unreadable: a folder in the file's place.
  fs::remove(file());
  fs::create_directory(file());
  // Something that exists but cannot be read is reported, unlike an absent file, which silently
  // gives the defaults.
  EXPECT_EQ(load(root).error, invalid);
  // A link to nowhere has no metadata: absent.
  fs::remove(file());
  fs::create_symlink(root / "nowhere", file());
  EXPECT_EQ(load(root).error, std::nullopt);
}

TEST_F(ConfigFileTest, SaveReplacesTheFileAndLoadReadsItBack) {
  // The old content is not even JSON, so saving cannot depend on being able to read what it
  // replaces.
  write("old");
  // The client id is filled in so that load has no reason to draw a new one and the whole
  // configuration can be compared below.
  const ReceiverConfig c{true,   Transport::Serial,           Format::JsonLines, "COM7", 9600, "127.0.0.1",
                         8788,   "",  std::string(kDefaultTopic), "vantor-0123abcd", "", ""};
  // The result of save converts to false on success and to true on failure.
  ASSERT_FALSE(save(root, c));
  EXPECT_EQ(content(file()), config_file_text(c));
  EXPECT_FALSE(fs::exists(root / "receiver-config.tmp"));
  EXPECT_EQ(load(root).config, c);

  // The temporary name taken by a folder: the write fails and the file stays as it was.
  fs::create_directory(root / "receiver-config.tmp");
  // Tries to save the defaults, which differ from c, so the comparison after it would show any
  // change to the file.
  EXPECT_TRUE(save(root, ReceiverConfig{}));
  EXPECT_EQ(content(file()), config_file_text(c));
}

}  // namespace
}  // namespace vantor::receiver
