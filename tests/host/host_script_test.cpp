// The host application's script, as the fake host and both simulators run it.
#include "host/host_script.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qel::host {
namespace {

// Each script changes only the settings its rows are about, so the rows also pin the defaults:
// `plain` answers "02B1" with "04AF0207", and `stallsAlways`, which sets no time or text, stalls
// for 30000 ms on "03B001".
TEST(HostScript, WhatATextMakesTheHostDo) {
  const HostScript plain;
  HostScript holding;
  holding.holdDevice = true;
  HostScript stallsOnQuery;
  stallsOnQuery.stall = true;
  stallsOnQuery.stallOn = "02B1";
  stallsOnQuery.stallMs = 70;
  HostScript stallsAlways;
  stallsAlways.stall = true;
  HostScript inside;
  inside.replyInsideHandler = true;
  inside.reply = "04AF020A";
  HostScript silent;
  // An empty optional means no reply at all, which differs from replying with an empty text.
  silent.reply.reset();
  const struct {
    const char* name;
    // Held by reference, so the scripts above must outlive the table.
    const HostScript& script;
    const char* text;
    std::optional<int> stallMs;
    DeviceStep device;
    std::optional<std::string> reply;
    bool replyInside;
  } cases[] = {
      {"query", plain, "02B1", {}, DeviceStep::Keep, "04AF0207", false},
      {"query, replied inside", inside, "02B1", {}, DeviceStep::Keep, "04AF020A", true},
      {"query, never replies", silent, "02B1", {}, DeviceStep::Keep, {}, false},
      // Only the exact text: a longer one is not the query.
      {"query with more", plain, "02B10", {}, DeviceStep::Keep, {}, false},
      {"release, not holding", plain, "03B000", {}, DeviceStep::Keep, {}, false},
      {"release", holding, "03B000", {}, DeviceStep::Release, {}, false},
      {"take back", holding, "03B001", {}, DeviceStep::TakeBack, {}, false},
      {"another text", holding, "03B002", {}, DeviceStep::Keep, {}, false},
      {"stalls on the query", stallsOnQuery, "02B1", 70, DeviceStep::Keep, "04AF0207", false},
      {"not on another text", stallsOnQuery, "03B000", {}, DeviceStep::Keep, {}, false},
      {"stalls on every text", stallsAlways, "03B001", 30000, DeviceStep::Keep, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh host for each row keeps one text from affecting the next.
    const HostBehaviour host(c.script);
    const CopyDataSteps steps = host.OnCopyData(c.text);
    EXPECT_EQ(steps.stallMs, c.stallMs);
    // StallsOn must agree with the steps: "02B1" stalls `stallsOnQuery` for 70 ms, while "03B000"
    // gives no stall time and false.
    EXPECT_EQ(host.StallsOn(c.text), c.stallMs.has_value());
    EXPECT_EQ(steps.device, c.device);
    EXPECT_EQ(steps.reply, c.reply);
    EXPECT_EQ(steps.replyInside, c.replyInside);
  }
}

// AnswersTo gives a count: 1 by default, 2 when scripted so, and 0 when answering is off. The
// empty handle overrides the script, so even `twice` gives 0 for it.
TEST(HostScript, AnswersGoOnlyToAHandleAndOnlyWhenScripted) {
  HostScript twice;
  twice.answers = 2;
  HostScript never;
  never.answerBroadcast = false;
  EXPECT_EQ(HostBehaviour().AnswersTo(":1.42"), 1);
  EXPECT_EQ(HostBehaviour(twice).AnswersTo(":1.42"), 2);
  EXPECT_EQ(HostBehaviour(never).AnswersTo(":1.42"), 0);
  EXPECT_EQ(HostBehaviour(twice).AnswersTo(""), 0);  // the zero handle: nowhere to answer
}

// Received() counts its calls and is true only on the one that reaches exitAfter: with 3 the
// results are false, false, true, false. A caller must therefore act on that single true. With the
// default script, five calls all give false.
TEST(HostScript, HeardEnoughOnceAfterExitAfterMessages) {
  HostScript three;
  three.exitAfter = 3;
  HostBehaviour host(three);
  EXPECT_FALSE(host.Received());
  EXPECT_FALSE(host.Received());
  EXPECT_TRUE(host.Received());
  EXPECT_FALSE(host.Received());  // once
  HostBehaviour endless;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(endless.Received());
}

}  // namespace
}  // namespace qel::host
