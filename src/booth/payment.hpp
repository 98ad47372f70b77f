// The paywall's payment-code commands. They are placeholders: no payment service is called.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace pictova::booth {

inline constexpr std::uint32_t kMaxPaymentAmount = 100'000'000;

struct QrisPayment {
  std::string qr_string;
  std::uint32_t amount = 0;
};

// Checks the amount only; the caller has already checked the session.
std::expected<QrisPayment, std::string> generate_qris(std::uint32_t amount);

// Every well-formed reference counts as paid.
std::expected<bool, std::string> check_payment_status(std::string_view reference_id);

}  // namespace pictova::booth
