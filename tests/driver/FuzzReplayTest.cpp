// The fuzz target's input format, replayed from a fixed seed in every build
// (the sanitizer passes included).
#include <gtest/gtest.h>

#include <random>

#include "UserClientFuzzBody.h"

using namespace tavro;

// Random datagrams (the fuzz target's input format) never crash the user
// client and leave it serving.
TEST(DriverRealTime, RandomDatagramsReplay)
{
    // The fixed seed makes every run replay the same 300 inputs, so a failure reproduces exactly
    // in every build.
    std::mt19937 random(1234);
    std::vector<std::uint8_t> input;
    for (int round = 0; round < 300; ++round) {
        input.clear();
        // Each round builds one input of 1 to 12 datagrams, and each datagram starts with four
        // words: kind (2 one time in eight, otherwise 1), method, scalar count and structure size.
        const int datagrams = 1 + int(random() % 12);
        for (int d = 0; d < datagrams; ++d) {
            const std::uint32_t method = random() % 12;
            // Two times in three, the scalar count is the one kMethodShapes gives for method % 10,
            // so most calls get past count checks; otherwise it is 0 to 17.
            const std::uint32_t scalars = random() % 3 == 0 ? std::uint32_t(random() % 18) : kMethodShapes[method % 10].scalarInputs;
            // Method 9 gets a 200-byte structure half the time; otherwise one datagram in three
            // gets 0 to 299 random bytes and the rest get none.
            const std::uint32_t structure = method == 9 && random() % 2 ? 200 : std::uint32_t(random() % 3 == 0 ? random() % 300 : 0);
            std::vector<std::uint32_t> words{random() % 8 == 0 ? 2u : 1u, method, scalars, structure};
            for (std::uint32_t s = 0; s < scalars; ++s)
                words.push_back(random() % 4 == 0 ? std::uint32_t(random()) : std::uint32_t(random() % 5));
            std::vector<std::uint8_t> bytes(words.size() * 4 + structure);
            std::memcpy(bytes.data(), words.data(), words.size() * 4);
            for (std::uint32_t b = 0; b < structure; ++b)
                bytes[words.size() * 4 + b] = std::uint8_t(random() % 3 == 0 ? random() : random() % 20);
            // One datagram in ten is cut to a random length from 0 to its full size, which can
            // split the header or the payload.
            if (random() % 10 == 0)
                bytes.resize(random() % (bytes.size() + 1));
            // Frames the datagram as feedUserClient reads it: a little-endian 16-bit length, then
            // a flag byte of 0 to 63. The largest datagram is 4 * (4 + 17) + 299 = 383 bytes, so
            // the length always fits.
            input.push_back(std::uint8_t(bytes.size()));
            input.push_back(std::uint8_t(bytes.size() >> 8));
            input.push_back(std::uint8_t(random() % 64));
            input.insert(input.end(), bytes.begin(), bytes.end());
        }
        tavro::test::feedUserClient(input.data(), input.size());
    }
    SUCCEED();
}
