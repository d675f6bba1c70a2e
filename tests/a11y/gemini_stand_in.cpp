// The tests' Gemini stand-in as a program of its own, for tests that drive the real window from
// outside. Usage: gemini_stand_in API_KEY [--overloaded]; with --overloaded every request is
// answered 503 "The model is overloaded".
// Prints its base address on the first line, serves until SIGTERM, SIGINT or SIGHUP, then prints
// one JSON line that counts the requests it saw by kind and the ones with a wrong or leaked key.
#include "support/gemini_stub.h"

#include <csignal>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vips/vips8>

int main(int argc, char** argv) {
    const bool overloaded = argc == 3 && std::string(argv[2]) == "--overloaded";
    if (argc != 2 && !overloaded) {
        std::cerr << "usage: gemini_stand_in API_KEY [--overloaded]\n";
        return 2;
    }
    if (VIPS_INIT(argv[0]) != 0) {
        return 2;
    }
    // Blocked before the stand-in's threads start, so that they inherit the mask and only the
    // wait below receives the signal.
    sigset_t stop;
    sigemptyset(&stop);
    for (const int s : {SIGTERM, SIGINT, SIGHUP}) {
        sigaddset(&stop, s);
    }
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    using Kind = tav::test::GeminiStub::Kind;
    nlohmann::ordered_json summary;
    {
        tav::test::GeminiStub stub(argv[1]);
        if (overloaded) {
            stub.fail_next(tav::test::GeminiStub::Fault::Overloaded, 100000);
        }
        std::cout << stub.base_url() << std::endl;
        int received = 0;
        sigwait(&stop, &received);
        int wrong_key = 0;
        int key_in_url = 0;
        for (const auto& r : stub.requests()) {
            wrong_key += r.key_ok ? 0 : 1;
            key_in_url += r.key_in_url ? 1 : 0;
        }
        summary = {{"describe", stub.count(Kind::Describe)},
                   {"speech", stub.count(Kind::Speech)},
                   {"text", stub.count(Kind::Text)},
                   {"model", stub.count(Kind::Model)},
                   {"wrong_key", wrong_key},
                   {"key_in_url", key_in_url}};
    }
    std::cout << summary.dump() << std::endl;
    vips_shutdown();
    return 0;
}
