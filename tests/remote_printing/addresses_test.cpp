/*
 * Checks how validate_print_server_endpoint turns a printer server address into one normalised
 * http URL or an error text. The first test swaps the name resolver for a canned answer, so the
 * address rules run without a network, and records what the resolver was asked. The second keeps
 * the default resolver and so depends on how the machine itself looks up localhost.
 */
#include <gtest/gtest.h>

#include "remote_printing/addresses.hpp"

namespace pictova::remote_printing {
namespace {

struct Lookup {
  std::string host;
  std::uint16_t port = 0;
};

// The callback keeps its own copy of the answer but only the bare pointer to seen, so seen has to
// outlive the returned network.
PrintServerNetwork resolving_to(std::expected<std::vector<std::string>, std::string> answer, Lookup* seen = nullptr) {
  PrintServerNetwork network;
  network.resolve_name = [answer, seen](const std::string& host, std::uint16_t port) {
    if (seen != nullptr) *seen = {host, port};
    return answer;
  };
  return network;
}

TEST(PrintServerEndpoint, EveryResolvedAddressMustBePrivate) {
  Lookup seen;
  EXPECT_EQ(validate_print_server_endpoint(resolving_to(std::vector<std::string>{"192.168.1.9", "fd00::9"}, &seen),
                                           " HTTP://PRINTER.Lan "),
            "http://printer.lan:43821");
  EXPECT_EQ(seen.host, "printer.lan");
  EXPECT_EQ(seen.port, 43821);

  // The brackets belong to the URL only: the resolver is asked for fd00::5 without them, and the
  // given port 9000 is kept instead of 43821.
  EXPECT_EQ(validate_print_server_endpoint(resolving_to(std::vector<std::string>{"fd00::5"}, &seen), "[fd00::5]:9000"),
            "http://[fd00::5]:9000");
  EXPECT_EQ(seen.host, "fd00::5");

  // A candidate that DNS-SD reported on port 80.
  EXPECT_EQ(validate_print_server_endpoint(resolving_to(std::vector<std::string>{"192.168.1.20"}),
                                           "http://192.168.1.20:80"),
            "http://192.168.1.20:43821");

  const std::string not_private = "Printer servers must resolve only to a private LAN/Wi-Fi address.";
  // One public address among the answers refuses the whole name, and an empty answer gets the same
  // text.
  EXPECT_EQ(validate_print_server_endpoint(resolving_to(std::vector<std::string>{"192.168.1.9", "8.8.8.8"}), "printer")
                .error(),
            not_private);
  EXPECT_EQ(validate_print_server_endpoint(resolving_to(std::vector<std::string>{}), "printer").error(), not_private);
  EXPECT_EQ(validate_print_server_endpoint(resolving_to(std::unexpected("Name or service not known")), "printer").error(),
            "The printer server hostname could not be resolved.");
  // The address rules come first: nothing is resolved for a refused address.
  seen = {};
  EXPECT_EQ(validate_print_server_endpoint(resolving_to(std::vector<std::string>{"192.168.1.9"}, &seen),
                                           "https://printer").error(),
            "Printer servers must use HTTP on the private local network.");
  // seen was reset just above, so an empty host shows that the callback did not run.
  EXPECT_EQ(seen.host, "");
}

TEST(PrintServerEndpoint, TheSystemResolverIsAskedForEveryFamily) {
  const PrintServerNetwork system;
  // localhost gives 127.0.0.1 and ::1, both private.
  EXPECT_EQ(validate_print_server_endpoint(system, "localhost"), "http://localhost:43821");
  EXPECT_EQ(validate_print_server_endpoint(system, "8.8.8.8").error(),
            "Printer servers must resolve only to a private LAN/Wi-Fi address.");
  // A 64-byte label is a valid URL host, but no name: the resolver refuses it without a query.
  EXPECT_EQ(validate_print_server_endpoint(system, std::string(64, 'a') + ".lan").error(),
            "The printer server hostname could not be resolved.");
}

}  // namespace
}  // namespace pictova::remote_printing
