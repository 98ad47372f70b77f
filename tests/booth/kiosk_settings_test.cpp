/*
 * Feeds TOML text to the kiosk settings reader, either as kiosk.toml in a temporary directory or
 * directly as a string, and checks the accepted values along with the list of problems. Bad input
 * does not make loading fail: the affected value stays empty and a readable reason is added to
 * problems. Two further functions are tested with the settings: one reduces the gallery address to
 * its origin or refuses it, the other collects the origins of the web services.
 */
#include "booth/kiosk_settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/temp_data_dir.hpp"

namespace pictova::booth {
namespace {

TEST(KioskSettings, ReadsEveryKey) {
  support::TempDataDir temp;
  std::ofstream(temp.data_dir() / "kiosk.toml") << R"(
[account]
base_url = "https://project.example.co"
publishable_key = "pk-123"

[services]
media_storage_url = "https://media.example.net/storage/v1"
ai_service_url = "https://ai.example.org:8443/v1"
gallery_download_url = "https://Gallery.example.com/"

[operator]
password_hash = "$argon2id$v=19$m=65536,t=3,p=4$c2FsdHNhbHQ$aGFzaGhhc2g"
)";
  auto settings = load_kiosk_settings(temp.data_dir());
  // The message is evaluated only if the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(settings.problems.empty()) << settings.problems.front();
  EXPECT_EQ(settings.account_base_url, "https://project.example.co");
  EXPECT_EQ(settings.account_publishable_key, "pk-123");
  EXPECT_EQ(settings.media_storage_url, "https://media.example.net/storage/v1");
  EXPECT_EQ(settings.ai_service_url, "https://ai.example.org:8443/v1");
  // The address is stored in its normal form: host in lower case, trailing slash gone.
  EXPECT_EQ(settings.gallery_download_url, "https://gallery.example.com");
  EXPECT_EQ(settings.operator_password_hash, "$argon2id$v=19$m=65536,t=3,p=4$c2FsdHNhbHQ$aGFzaGhhc2g");
  // Paths are cut off, the explicit port 8443 stays, and the gallery address is not part of this
  // list.
  EXPECT_EQ(web_service_origins(settings),
            (std::vector<std::string>{"https://project.example.co", "https://media.example.net",
                                      "https://ai.example.org:8443"}));
}

TEST(KioskSettings, MissingOrBrokenFileGivesEmptySettingsAndAReason) {
  support::TempDataDir temp;
  auto missing = load_kiosk_settings(temp.data_dir());
  EXPECT_TRUE(missing.account_base_url.empty());
  ASSERT_EQ(missing.problems.size(), 1u);
  EXPECT_NE(missing.problems[0].find("kiosk.toml not found"), std::string::npos);
  EXPECT_TRUE(web_service_origins(missing).empty());

  // The quote opened on the second line is never closed, so the text as a whole does not parse.
  auto broken = parse_kiosk_settings("[account]\nbase_url = \"https://x.example.co\nkey = secret-value\n");
  EXPECT_TRUE(broken.account_base_url.empty());
  // One problem only: when the text cannot be parsed, there is no extra complaint about the
  // gallery address being unset.
  ASSERT_EQ(broken.problems.size(), 1u);
  EXPECT_TRUE(broken.problems[0].starts_with("kiosk.toml is not valid TOML (line ")) << broken.problems[0];
  // The message may give the line, but must not quote the file's text, which can contain secrets.
  EXPECT_EQ(broken.problems[0].find("secret-value"), std::string::npos);
}

// Opening a fifo for reading can block until a writer appears, and /dev/zero never ends, so the
// kind of file has to be settled before its content is read. The link row shows that the target
// counts and not the link.
TEST(KioskSettings, AnythingButASmallRegularFileIsRefusedUnread) {
  struct Case {
    const char* name;
    void (*make)(const std::filesystem::path&);
    const char* problem;
  };
  const Case cases[] = {
      {"fifo", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "kiosk.toml cannot be read: it is not a regular file"},
      {"link to a device", [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); },
       "kiosk.toml cannot be read: it is not a regular file"},
      {"too large",
       [](const std::filesystem::path& p) {
         // The text is a valid TOML comment, so size is the only reason to refuse it: "# " and the
         // line break put it three bytes over the limit.
         std::ofstream(p) << "# " << std::string(kMaxKioskSettingsBytes, 'x') << "\n";
       },
       "kiosk.toml cannot be read: it is larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDataDir temp;
    c.make(temp.data_dir() / "kiosk.toml");
    auto settings = load_kiosk_settings(temp.data_dir());
    EXPECT_TRUE(settings.account_base_url.empty());
    EXPECT_EQ(settings.problems, (std::vector<std::string>{c.problem}));
  }
}

TEST(KioskSettings, WrongTypesAndPlainPasswordsAreIgnoredWithAReason) {
  // "services" must come before the first table header, or it would belong to that table. The bad
  // base_url does not affect publishable_key beside it.
  auto settings = parse_kiosk_settings(R"(
services = 5
[account]
base_url = 42
publishable_key = "pk"
[operator]
password = "plain-secret"
)");
  EXPECT_TRUE(settings.account_base_url.empty());
  EXPECT_EQ(settings.account_publishable_key, "pk");
  EXPECT_TRUE(settings.operator_password_hash.empty());
  // The order of the messages is part of the check. The wrong type of services causes two of them,
  // as the gallery address inside it then counts as unset. The plain password is not repeated in
  // its message.
  EXPECT_EQ(settings.problems,
            (std::vector<std::string>{
                "account.base_url is not a string", "services is not a table",
                "services.gallery_download_url is not set; WhatsApp sharing cannot send download links",
                "operator.password is ignored: set operator.password_hash to an Argon2id hash instead"}));

  // The gallery address is given so that the hash is the only thing left to complain about.
  auto not_argon = parse_kiosk_settings(
      "[services]\ngallery_download_url = \"https://g.example.com\"\n[operator]\npassword_hash = \"hunter2\"\n");
  EXPECT_TRUE(not_argon.operator_password_hash.empty());
  EXPECT_EQ(not_argon.problems,
            std::vector<std::string>{"operator.password_hash is not an Argon2id hash and is ignored"});
}

// A hash that no password could ever match is dropped with a reason, so start-up says
// that operator logins are refused.
TEST(KioskSettings, AnOperatorHashNoLoginCouldMatchIsIgnored) {
  // The second row shows that the version field may be left out. The rejected rows each break one
  // thing, such as t=0 or the argon2i variant, while a bare prefix is not enough to be kept.
  const struct {
    const char* hash;
    bool kept;
  } cases[] = {
      {"$argon2id$v=19$m=4096,t=3,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNo", true},
      {"$argon2id$m=4096,t=3,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNo", true},
      {"$argon2id$", false},
      {"$argon2id$v=19$m=65536,t=3,p=4$...", false},
      {"$argon2id$v=19$m=4096,t=3,p=1$c2FsdA$aGFzaGhhc2hoYXNo", false},            // salt too short
      {"$argon2id$v=19$m=4096,t=3,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNo=", false},  // padded
      {"$argon2id$v=19$m=4096,t=0,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNo", false},
      {"$argon2id$v=19$m=4194304,t=3,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNo", false},  // beyond the cost limit
      {"$argon2i$v=19$m=4096,t=3,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNo", false},
  };
  for (const auto& c : cases) {
    auto settings = parse_kiosk_settings(std::string("[services]\ngallery_download_url = \"https://g.example.com\"\n"
                                                     "[operator]\npassword_hash = \"") +
                                         c.hash + "\"\n");
    EXPECT_EQ(settings.operator_password_hash, c.kept ? c.hash : "") << c.hash;
    // Holds only because the text above sets a gallery address; without one the list would never
    // be empty.
    EXPECT_EQ(settings.problems.empty(), c.kept) << c.hash;
    if (!c.kept) {
      EXPECT_EQ(settings.problems,
                std::vector<std::string>{"operator.password_hash is not an Argon2id hash and is ignored"})
          << c.hash;
    }
  }
}

// The link is the origin + "/download/<id>": anything more would make a dead link.
TEST(KioskSettings, GalleryDownloadAddressMustBeAnOrigin) {
  struct Case {
    std::string_view url;
    std::string_view origin;  // empty: refused
  };
  const Case cases[] = {
      {"https://gallery.example.com", "https://gallery.example.com"},
      {"https://gallery.example.com/", "https://gallery.example.com"},
      {"https://gallery.example.com:8443/", "https://gallery.example.com:8443"},
      {"http://127.0.0.1:5173", "http://127.0.0.1:5173"},
      {"http://localhost/", "http://localhost"},
      {"https://gallery.example.com/download", ""},
      {"https://gallery.example.com/d/", ""},
      {"https://gallery.example.com/?x=1", ""},
      {"https://gallery.example.com/#top", ""},
      {"http://gallery.example.com", ""},
      {"https://user:pw@gallery.example.com", ""},
      {"ftp://gallery.example.com", ""},
      {"gallery.example.com", ""},
  };
  for (const auto& c : cases) {
    auto origin = gallery_download_origin(c.url);
    // value_or turns a refusal into the empty text, so one comparison covers both outcomes.
    EXPECT_EQ(origin.value_or(""), c.origin) << c.url;
    if (!origin) {
      // A refused address can contain a password, as in the user:pw row, so the error must not
      // repeat it.
      EXPECT_EQ(origin.error().find("gallery.example"), std::string::npos) << origin.error();
    }
  }
  // Through the parser, the same refusal leaves the field empty and adds one problem that names
  // the key.
  auto with_path = parse_kiosk_settings("[services]\ngallery_download_url = \"https://g.example.com/download\"\n");
  EXPECT_TRUE(with_path.gallery_download_url.empty());
  ASSERT_EQ(with_path.problems.size(), 1u);
  EXPECT_TRUE(with_path.problems[0].starts_with("services.gallery_download_url is ignored: ")) << with_path.problems[0];
}

TEST(KioskSettings, OnlyCleanOriginsReachThePolicy) {
  KioskSettings settings;
  settings.account_base_url = "https://same.example.co/auth";
  settings.media_storage_url = "https://same.example.co/storage";  // listed once
  // Copied into a policy, the semicolon would end one directive and start another, so a value that
  // is no address has to be left out entirely.
  settings.ai_service_url = "not an address; script-src *";
  EXPECT_EQ(web_service_origins(settings), std::vector<std::string>{"https://same.example.co"});

  // Read by the same URL rules as every other address the kiosk takes.
  settings.account_base_url = "https://127./";
  // The last part of this host is a number, so URL rules demand an IPv4 address; "q27" is not one,
  // and the entry is dropped.
  settings.media_storage_url = "http://q27.0.0.1:9000";
  settings.ai_service_url = "https://AI.example.co:443/v1";
  // "127." is read as the single number 127 and becomes 0.0.0.127. Port 443 is the default for
  // https and disappears, and the host is put in lower case.
  EXPECT_EQ(web_service_origins(settings), (std::vector<std::string>{"https://0.0.0.127", "https://ai.example.co"}));
}

}  // namespace
}  // namespace pictova::booth
