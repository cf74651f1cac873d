/*
 * Exercises a store that maps model names to bytes, in which a model without bytes counts as
 * missing. The tests follow a model from put through has and bytes to releaseAll, and check that
 * the store can be filled again afterwards.
 */
#include "core/model_store.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tarvel {
namespace {

TEST(ModelStore, AbsentAndEmptyModelsAreMissing) {
    ModelStore store;
    EXPECT_FALSE(store.hasAny());
    store.put("square", {});
    EXPECT_FALSE(store.has("square"));
    EXPECT_FALSE(store.hasAny());
    for (const char* name : {"square", "never"}) {
        try {
            store.bytes(name);
            // FAIL leaves the test at once, so a read that does not throw is reported with the
            // name that was accepted.
            FAIL() << name;
        } catch (const std::out_of_range& e) {
            EXPECT_EQ(std::string(e.what()), std::string("ModelStore: no model '") + name + "'");
        }
    }
}

TEST(ModelStore, HasAllNeedsEverySixModelWithBytes) {
    const char* names[] = {"aligned_detector", "aligned_constellation_rect", "aligned_constellation_square",
                           "square", "rect", "aligned_square16"};
    ModelStore store;
    // The check before each put proves that any five or fewer of these names, in this order, are
    // not enough.
    for (const char* name : names) {
        EXPECT_FALSE(store.hasAll()) << "before " << name;
        store.put(name, {1});
    }
    EXPECT_TRUE(store.hasAll());
    store.put("aligned_square16", {});
    EXPECT_FALSE(store.hasAll());
    store.put("aligned_square16", {2});
    store.releaseAll();
    EXPECT_FALSE(store.hasAll());
}

TEST(ModelStore, CopiesOutliveRelease) {
    ModelStore store;
    store.put("rect", {1, 2, 3});
    store.put("square", {4});
    store.put("aligned_detector", {5, 6});
    store.put("square", {7, 8});  // replaces
    ASSERT_TRUE(store.has("rect"));
    const SecureBytes copy = store.bytes("square");
    EXPECT_EQ(std::vector<std::uint8_t>(copy.begin(), copy.end()), (std::vector<std::uint8_t>{7, 8}));

    // Four puts leave three models, because the second "square" replaced the first; the return
    // value counts models released.
    EXPECT_EQ(store.releaseAll(), 3u);
    EXPECT_EQ(store.releaseAll(), 0u);
    EXPECT_FALSE(store.hasAny());
    EXPECT_THROW(store.bytes("rect"), std::out_of_range);
    EXPECT_EQ(copy.size(), 2u);
    EXPECT_EQ(copy[1], 8);

    store.put("rect", {9});
    EXPECT_TRUE(store.has("rect"));
    EXPECT_EQ(store.bytes("rect")[0], 9);
}

}  // namespace
}  // namespace tarvel
