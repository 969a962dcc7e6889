/*
 * Checks the importer's host gate and the address classifier under it against tables of cases.
 * host_allowed turns the outcome of _validate_host into a bool, and it also checks that each
 * BridgeError it catches carries PUBLIC_HOST_REQUIRED with status 400. The first test covers host
 * names, other spellings of the same numeric address, and digit strings that are not valid
 * addresses. The second test compares is_global_address, address by address, with the expected
 * result, including text that is no address at all.
 */
#include "importing/public_host.hpp"

#include "core/errors.hpp"

#include <gtest/gtest.h>

namespace zelvo::importing {
namespace {

bool host_allowed(std::string_view host) {
    try {
        _validate_host(host);
        return true;
    } catch (const BridgeError& e) {
        // A refusal for some other reason would still return false, so these two checks stop a row
        // that expects false from passing on the wrong error.
        EXPECT_EQ(e.message(), PUBLIC_HOST_REQUIRED);
        EXPECT_EQ(e.status_code(), 400);
        return false;
    }
}

TEST(PublicHost, RefusesLocalAndSpecialPurposeHosts) {
    struct Case {
        std::string_view host;
        bool allowed;
    };
    const Case cases[] = {
        {"10.0.0.5", false},
        {"127.0.0.1", false},
        {"::1", false},
        {"169.254.1.1", false},
        {"LOCALHOST", false},
        {"localhost.", false},
        {"api.localhost", false},
        {"API.LocalHost.", false},
        {"", false},
        {"100.64.0.1", false},
        {"192.0.2.1", false},
        {"192.168.1.20", false},
        {"0.0.0.0", false},
        {"::", false},
        {"::ffff:127.0.0.1", false},
        {"fe80::1", false},
        {"fd12:3456::1", false},
        {"fe80::1%eth0", false},
        // spellings that reach the same addresses
        {"127.1", false},
        {"0x7f.0.0.1", false},
        {"2130706433", false},
        {"017700000001", false},
        {"127.0.0.1.", false},
        {"0x", false},
        {"\xef\xbd\x8c\xef\xbd\x8f\xef\xbd\x83\xef\xbd\x81\xef\xbd\x8c\xef\xbd\x88\xef\xbd\x8f\xef\xbd\x93\xef\xbd\x94", false},
        {"127\xe3\x80\x82" "0\xe3\x80\x82" "0\xe3\x80\x82" "1", false},
        {"\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.1", false},
        // numbers that are no address at all
        {"256.1.1.1", false},
        {"1.2.3.4.5", false},
        {"example.1", false},
        {"1.2.3.0x1g", true},  // the last part is no number: a name
        {"08.0.0.1", false},
        // public
        {"8.8.8.8", true},
        {"010.0.0.1", true},  // octal: 8.0.0.1
        {"example.com", true},
        {"localhost.example.com", true},
        {"1a.example", true},
        {"224.0.0.1", true},
        {"192.0.0.9", true},
        {"2606:4700:4700::1111", true},
        {"b\xc3\xbc" "cher.example", true},
    };
    // The host is streamed into the failure message so that the failing row can be named among the
    // rows of the table.
    for (const Case& c : cases) EXPECT_EQ(host_allowed(c.host), c.allowed) << c.host;
}

TEST(PublicHost, FollowsTheRegistriesGloballyReachableColumn) {
    struct Case {
        std::string_view address;
        bool global;
    };
    const Case cases[] = {
        {"8.8.8.8", true},           {"127.0.0.1", false},          {"0.1.2.3", false},
        {"9.255.255.255", true},     {"10.0.0.0", false},           {"10.255.255.255", false},
        {"11.0.0.0", true},          {"100.63.255.255", true},      {"100.64.0.0", false},
        {"100.127.255.255", false},  {"100.128.0.0", true},         {"169.254.0.1", false},
        {"172.15.255.255", true},    {"172.16.0.0", false},         {"172.31.255.255", false},
        {"172.32.0.0", true},        {"192.0.0.8", false},          {"192.0.0.9", true},
        {"192.0.0.10", true},        {"192.0.0.170", false},        {"192.0.0.171", false},
        {"192.0.0.172", false},      {"192.0.1.1", true},           {"192.0.2.255", false},
        {"192.31.196.1", true},      {"192.52.193.1", true},        {"192.175.48.1", true},
        {"192.168.255.255", false},  {"198.17.255.255", true},      {"198.18.0.0", false},
        {"198.19.255.255", false},   {"198.20.0.0", true},          {"198.51.100.7", false},
        {"203.0.113.9", false},      {"239.255.255.255", true},     {"240.0.0.1", false},
        {"255.255.255.255", false},  {"::1", false},                {"::", false},
        {"::ffff:8.8.8.8", false},   {"64:ff9b::808:808", true},    {"64:ff9b:1::1", false},
        {"100::1", false},           {"2001::1", false},            {"2001:1::1", true},
        {"2001:1::2", true},         {"2001:1::3", true},           {"2001:1::4", false},
        {"2001:2::1", false},        {"2001:3::1", true},           {"2001:4:112::1", true},
        {"2001:10::1", false},       {"2001:20::1", true},          {"2001:30::1", true},
        {"2001:200::1", true},       {"2001:db8::1", false},        {"2001:4860:4860::8888", true},
        {"2620:4f:8000::1", true},   {"3fff::1", false},            {"5f00::1", false},
        {"fc00::1", false},          {"fdff::1", false},            {"fe80::1", false},
        {"febf::1", false},          {"fec0::1", true},             {"ff02::1", true},
        {"not an address", false},   {"", false},                   {"1.2.3", false},
    };
    // The last rows need malformed or empty input to return false rather than throw, because an
    // exception here fails the test.
    for (const Case& c : cases) EXPECT_EQ(is_global_address(c.address), c.global) << c.address;
}

}  // namespace
}  // namespace zelvo::importing
