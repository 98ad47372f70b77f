/*
 * Answers both payment commands from their arguments alone, keeping no state between calls; a
 * refusal is a fixed error code, not a sentence.
 */
#include "booth/payment.hpp"

namespace pictova::booth {

std::expected<QrisPayment, std::string> generate_qris(std::uint32_t amount) {
  if (amount == 0 || amount > kMaxPaymentAmount) return std::unexpected(std::string("invalid_payment_amount"));
  return QrisPayment{"000201010211... Mock Data for Rp" + std::to_string(amount), amount};
}

std::expected<bool, std::string> check_payment_status(std::string_view reference_id) {
  constexpr std::size_t kMaxReferenceBytes = 160;
  auto allowed = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  };
  // The limit counts bytes; as only ASCII characters pass the loop below, an accepted reference
  // also has at most 160 characters.
  if (reference_id.empty() || reference_id.size() > kMaxReferenceBytes)
    return std::unexpected(std::string("invalid_payment_reference"));
  for (char c : reference_id)
    if (!allowed(c)) return std::unexpected(std::string("invalid_payment_reference"));
  return true;
}

}  // namespace pictova::booth
