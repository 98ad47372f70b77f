// Serves the operator page on 127.0.0.1 (a port the system picks) for the browser tests:
// a signed-in kiosk whose active event holds three photos, and a fake printer. Prints
// "PORT <n>" once serving and stops when its standard input closes.
//   operator_harness [--signed-out]
#include <cstdio>
#include <iostream>
#include <string_view>

#include "operator_booth.hpp"
#include "remote_operator/server.hpp"
#include "support/fake_spooler.hpp"
#include "support/png_fixture.hpp"

int main(int argc, char** argv) {
  using namespace pictova::remote_operator;
  bool signed_out = false;
  for (int i = 1; i < argc; ++i) signed_out = signed_out || std::string_view(argv[i]) == "--signed-out";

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
  std::cout << "PORT " << server->port() << std::endl;

  // Until the test closes our input.
  for (int c = std::getchar(); c != EOF; c = std::getchar()) {
  }
  server->stop();
  return 0;
}
