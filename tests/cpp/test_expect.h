// Exception expectations shared by the C++ tests.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>

// Runs fn, expecting exception type E whose message is exactly `message`.
template <class E>
void expect_error(const std::function<void()>& fn, const std::string& message) {
    try {
        fn();
        ADD_FAILURE() << "no exception; expected: " << message;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), message);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "wrong exception type: " << e.what();
    }
}

// Runs fn, expecting exception type E whose message starts with `prefix`.
template <class E>
void expect_error_prefix(const std::function<void()>& fn, const std::string& prefix) {
    try {
        fn();
        ADD_FAILURE() << "no exception; expected prefix: " << prefix;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()).substr(0, prefix.size()), prefix) << e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "wrong exception type: " << e.what();
    }
}
