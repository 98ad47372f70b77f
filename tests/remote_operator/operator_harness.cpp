// Serves the operator page on 127.0.0.1 (a port the system picks) for the browser tests:
// a signed-in kiosk whose active event holds three photos, and a fake printer. Prints
// "PORT <n>" once serving and stops when its standard input closes. With --siege, one of the
// attack tests' crowds (named as in kSieges) keeps the page full from before the port is told.
//   operator_harness [--signed-out] [--siege NAME]
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string_view>

#include "attacks.hpp"
#include "operator_booth.hpp"
#include "remote_operator/server.hpp"
#include "support/fake_spooler.hpp"
#include "support/png_fixture.hpp"

int main(int argc, char** argv) {
  using namespace pictova::remote_operator;
  bool signed_out = false;
  const test::SiegeKind* siege_kind = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    signed_out = signed_out || arg == "--signed-out";
    if (arg != "--siege" || i + 1 == argc) continue;
    const std::string_view name = argv[++i];
    for (const test::SiegeKind& kind : test::kSieges)
      if (name == kind.name) siege_kind = &kind;
    if (!siege_kind) {
      std::cerr << "no siege named " << name << "\n";
      return 2;
    }
  }

  test::OperatorBooth booth;
  booth.photo(booth.party_folder(), "newest.jpg", test::jpeg_of(1200, 800, 1), 1'700'000'300);
  booth.photo(booth.party_folder(), "middle.png", pictova::support::png_of(test::test_image(200, 300, 2)),
              1'700'000'200);
  booth.photo(booth.party_folder(), "oldest.jpg", test::jpeg_of(640, 640, 3), 1'700'000'100);
  if (signed_out) booth.sign_out();

  auto spooler = std::make_shared<pictova::support::FakeSpooler>();
  pictova::support::FakeSpooler::Printer printer;
  printer.name = "Booth Printer";
  printer.is_default = true;
  spooler->add_printer(printer);

  OperatorServerOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  options.password_hash = test::operator_password_hash();
  auto server = serve_remote_operator({booth.security, booth.registry, spooler}, options);
  if (server->port() == 0) return 1;
  // The crowd ends with the harness at the latest.
  std::unique_ptr<test::Siege> siege;
  if (siege_kind)
    siege = std::make_unique<test::Siege>(test::Target{options.host, server->port()}, *siege_kind,
                                          std::chrono::minutes(10));
  std::cout << "PORT " << server->port() << std::endl;

  // Until the test closes our input.
  for (int c = std::getchar(); c != EOF; c = std::getchar()) {
  }
  if (siege) siege->finish();
  server->stop();
  return 0;
}
