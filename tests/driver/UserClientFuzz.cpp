// libFuzzer target: random request datagrams to the user client.
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DTAVRO_BUILD_GUI=OFF -DTAVRO_DRIVER_FUZZ=ON
//   ninja -C build-fuzz tavro_driver_fuzz && build-fuzz/tests/driver/tavro_driver_fuzz -max_total_time=60
#include "UserClientFuzzBody.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    tavro::test::feedUserClient(data, size);
    return 0;
}
