// Tests of the debug texts written into approval-resolved events.
#include "executor/approval.hpp"

#include <gtest/gtest.h>

namespace orvik::executor {
namespace {

using nlohmann::json;

TEST(ApprovalDecision, DebugTexts) {
    const std::pair<ApprovalDecision, std::string> cases[] = {
        {ApprovalDecision::allow(), "Allow"},
        {ApprovalDecision::deny("no"), R"(Deny { reason: "no" })"},
        {ApprovalDecision::deny("say \"hi\"\\\n\t\r"), R"(Deny { reason: "say \"hi\"\\\n\t\r" })"},
        {ApprovalDecision::deny(std::string("a\0b\x1b", 4)), R"(Deny { reason: "a\0b\u{1b}" })"},
        {ApprovalDecision::deny("caf\xC3\xA9 \xE2\x80\x94 ok"), "Deny { reason: \"caf\xC3\xA9 \xE2\x80\x94 ok\" }"},
        {ApprovalDecision::modify({{"command", "ls"}}), R"(Modify { arguments: Object {"command": String("ls")} })"},
        {ApprovalDecision::modify(json::parse(R"({"b":[1,2.5,true,null],"a":{},"c":[]})")),
         R"(Modify { arguments: Object {"a": Object {}, "b": Array [Number(1), Number(2.5), Bool(true), Null], "c": Array []} })"},
    };
    for (const auto& [decision, text] : cases) EXPECT_EQ(decision.debug_text(), text);
}

}  // namespace
}  // namespace orvik::executor
