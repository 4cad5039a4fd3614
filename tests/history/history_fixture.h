// A fresh store with the library started (producertest::StoreFixture) and a handle of the
// test's own on it, for the history's tests.
#pragma once

#include "q7lib.h"
#include "support.h"

namespace historytest {

class HistoryFixture : public producertest::StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        store_ = q7_init_ex(Q7_OPEN_EXISTING);
        ASSERT_NE(store_, nullptr);
    }
    void TearDown() override {
        if (store_) q7_destroy(store_);
        StoreFixture::TearDown();
    }
    q7_handle *store_ = nullptr;
};

}  // namespace historytest
