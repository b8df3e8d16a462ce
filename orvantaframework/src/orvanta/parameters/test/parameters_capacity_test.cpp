/*
 * Creates one parameter more than the process-wide list can hold and checks that the extra one
 * still keeps its value for its owner but is missing from size, lookup and dump.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/parameters/parameters.h"

namespace {

using orvanta::Parameter;
using orvanta::parameter_list;

TEST(ParameterCapacity, The301stParameterIsNotRegisteredButWorksForItsOwner) {
    std::vector<std::string> names;
    std::vector<std::unique_ptr<Parameter<int32_t>>> params;
    // With the space reserved the strings never move, so the c_str() pointers handed to the
    // parameters stay valid. The params vector is declared later and is therefore destroyed first.
    names.reserve(301);
    for (int i = 0; i < 301; ++i) {
        names.push_back("P" + std::to_string(i));
        params.push_back(std::make_unique<Parameter<int32_t>>(names.back().c_str(), i));
    }
    auto* list = parameter_list();
    EXPECT_EQ(list->size(), 300u);
    EXPECT_TRUE(list->overflow());
    EXPECT_EQ(list->get_id(params[300].get()), -1);
    EXPECT_EQ(list->find("P300"), nullptr);
    EXPECT_EQ(params[300]->get(), 300);

    testing::internal::CaptureStdout();
    list->dump();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\tP299 = 299\n"), std::string::npos);
    EXPECT_EQ(out.find("P300"), std::string::npos);
    EXPECT_TRUE(out.ends_with("\tOverflowed: YES\n"));

    // Destroying the unlisted parameter leaves the list alone.
    params.pop_back();
    EXPECT_EQ(list->size(), 300u);
}

}  // namespace
