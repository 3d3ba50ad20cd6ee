// Whether a test may read a process's resident memory as the memory its
// code holds. AddressSanitizer keeps freed blocks in its quarantine and adds
// shadow memory, so under it resident figures measure the sanitizer.
#pragma once

namespace testing_support {

#ifdef __SANITIZE_ADDRESS__
inline constexpr bool RESIDENT_MEMORY_IS_OURS = false;
#else
inline constexpr bool RESIDENT_MEMORY_IS_OURS = true;
#endif

}  // namespace testing_support
