// Shared pieces of the generative-services tests: the fake key, a pause recorder, a check that no
// written file holds the key, and re-running this test program as a fresh child process.
#pragma once

#include "core/config.h"
#include "core/media/process.h"
#include "core/services/gemini.h"
#include "core/services/keystore.h"
#include "core/services/vision.h"
#include "support/gemini_stub.h"
#include "support/private_keyring.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tav::test {

// Distinctive, so that a grep for it finds nothing but this source, and of no shape a secret
// scanner takes for a real key.
inline const std::string kFakeKey = "tavelorin-test-key-not-real-7Q2mX9vK4pL8";

// Fails the test, naming the file but not the key, when any file under `dir` holds the key.
inline void expect_no_key_in(const std::filesystem::path& dir) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        if (!it->is_regular_file(ec)) {
            continue;
        }
        std::ifstream in(it->path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes.find(kFakeKey), std::string::npos)
            << "the API key was written to " << it->path();
    }
}

// A stand-in on loopback, the client configured for it, and pauses recorded instead of slept.
class StubTest : public ::testing::Test {
protected:
    void SetUp() override {
        config::reset_to_defaults();
        stub = std::make_unique<GeminiStub>(kFakeKey);
        config::set("GEMINI_API_BASE", stub->base_url());
        config::set("GEMINI_API_DELAY_SECONDS", 0.0);
        services::set_pause_function([this](double s) {
            std::lock_guard lock(pause_mutex);
            pause_log.push_back(s);
        });
        services::set_api_key_cache_for_tests(kFakeKey);
        services::configure_api(kFakeKey);
    }
    void TearDown() override {
        for (const auto& r : stub->requests()) {
            EXPECT_FALSE(r.key_in_url);
        }
        stub.reset();
        services::set_pause_function({});
        services::set_watchdog_seconds_for_tests(std::nullopt);
        services::set_api_key_cache_for_tests(std::nullopt, false);
        config::reset_to_defaults();
    }
    std::vector<double> pauses() {
        std::lock_guard lock(pause_mutex);
        return pause_log;
    }

    std::unique_ptr<GeminiStub> stub;
    std::mutex pause_mutex;
    std::vector<double> pause_log;
};

} // namespace tav::test
