// A throwaway server identity for tests, benchmarks and fuzzers: a fresh Ed25519 key and a
// self-signed certificate with empty subject and issuer, valid from an hour ago for a day.
#pragma once

#include "corvane/platform/bytes.hpp"

namespace corvane::quic {

struct TestIdentity {
    Bytes certificate;  // DER
    Bytes privateKey;   // PKCS#8 DER
};

TestIdentity makeTestIdentity();

}  // namespace corvane::quic
