// Whether this test binary runs under AddressSanitizer, for the few tests it cannot host.
#pragma once

namespace orvik::test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kUnderAddressSanitizer = true;
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif

}  // namespace orvik::test
