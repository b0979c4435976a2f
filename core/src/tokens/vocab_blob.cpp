// Embeds the converted cl100k_base vocabulary blob into the binary.
#include "tokens/vocab_blob.hpp"

// The blob path comes from the build; the object depends on the file, so a
// new vocabulary rebuilds this.
__asm__(
    ".section .rodata\n"
    ".balign 16\n"
    ".global orvik_cl100k_blob_begin\n"
    ".hidden orvik_cl100k_blob_begin\n"
    "orvik_cl100k_blob_begin:\n"
    ".incbin \"" ORVIK_CL100K_BLOB
    "\"\n"
    ".global orvik_cl100k_blob_end\n"
    ".hidden orvik_cl100k_blob_end\n"
    "orvik_cl100k_blob_end:\n"
    ".previous\n");

extern "C" const unsigned char orvik_cl100k_blob_begin[];
extern "C" const unsigned char orvik_cl100k_blob_end[];

namespace orvik::tokens {

std::string_view cl100k_blob() noexcept {
    return {reinterpret_cast<const char*>(orvik_cl100k_blob_begin),
            static_cast<std::size_t>(orvik_cl100k_blob_end - orvik_cl100k_blob_begin)};
}

}  // namespace orvik::tokens
