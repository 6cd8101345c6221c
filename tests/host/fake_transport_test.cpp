/*
 * Checks the fake message bus on which a loader and its hosts talk without real windows. A test
 * typically builds a bus, registers a loader on it and adds hosts whose script sets how they
 * answer, reply or stall. What the loader sends reaches a host within the call, while a host's
 * answers and replies normally wait in the loader's queue until Pump runs them. Expectations
 * placed before and after Pump therefore tell the two kinds of delivery apart. The bus also keeps
 * a log of sends, which shows attempts that a host never took.
 */
#include "host/fake_transport.h"
#include "support/loader_recorder.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace qel::host {
namespace {

using std::chrono::milliseconds;

// The loader's side with a window-thread queue it pumps by hand, and what reached it.
struct Loader : support::LoaderRecorder<FakeTransport> {
  // The base receives this poster before queue is constructed, so it must not post from its
  // constructor. The lambda holds this, so a Loader has to stay where it was built.
  explicit Loader(FakeBus& bus)
      : LoaderRecorder(bus, [this](std::function<void()> fn) { queue.push_back(std::move(fn)); }) {}
  // Runs the posted messages, as the message loop would.
  void Pump() {
    while (!queue.empty()) {
      auto fn = std::move(queue.front());
      // The entry leaves the queue before it runs, so fn may post further messages; the loop runs
      // those in the same Pump.
      queue.pop_front();
      fn();
    }
  }
  std::deque<std::function<void()>> queue;
};

TEST(FakeBus, BroadcastIsAnsweredThroughTheLoadersQueue) {
  FakeBus bus;
  Loader loader(bus);
  ASSERT_TRUE(loader.transport.RegMsg());
  FakeHost host(bus);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(loader.transport.Self().rfind(":fake.", 0), 0u);
  EXPECT_NE(loader.transport.Self(), host.Self());

  loader.transport.Broadcast();
  ASSERT_EQ(host.Received().size(), 1u);
  EXPECT_EQ(host.Received()[0].message, kRequestMessage);
  EXPECT_EQ(host.Received()[0].wParam, loader.transport.Self());
  EXPECT_EQ(host.Received()[0].lParam, 0);
  EXPECT_TRUE(loader.answers.empty()) << "the answer is posted, not run inside Broadcast";

  loader.Pump();
  ASSERT_EQ(loader.answers.size(), 1u);
  EXPECT_EQ(loader.answers[0].sender, host.Self());
  EXPECT_EQ(loader.answers[0].wParam, host.Self());
}

TEST(FakeBus, SenderIsTheBusesEvenWhenTheClaimLies) {
  FakeBus bus;
  Loader loader(bus);
  ASSERT_TRUE(loader.transport.RegMsg());
  FakeHost honest(bus);
  // The liar puts the honest host's handle in wParam. It also ignores broadcasts, so it speaks
  // only when the test calls Answer or Send.
  FakeHost liar(bus, {.answerBroadcast = false, .claimedHandle = honest.Self()});

  liar.Answer(loader.transport.Self());
  liar.Send(loader.transport.Self(), "04AF0207");
  loader.Pump();
  ASSERT_EQ(loader.answers.size(), 1u);
  // The sender comes from the bus and wParam from the message, so only the sender shows who really
  // spoke.
  EXPECT_EQ(loader.answers[0].sender, liar.Self());
  EXPECT_EQ(loader.answers[0].wParam, honest.Self());
  ASSERT_EQ(loader.copies.size(), 1u);
  EXPECT_EQ(loader.copies[0].sender, liar.Self());
  EXPECT_EQ(bus.LogFrom(liar.Self()).back().wParam, honest.Self());
}

TEST(FakeBus, ScriptedAnswers) {
  const struct {
    const char* name;
    FakeHostScript script;
    std::size_t answers;
  } cases[] = {
      {"once", {}, 1},
      {"twice", {.answers = 2}, 2},
      {"never", {.answerBroadcast = false}, 0},
  };
  for (const auto& c : cases) {
    // Bus, loader and host are new for each case, so answers from an earlier case cannot add to
    // the count.
    FakeBus bus;
    Loader loader(bus);
    ASSERT_TRUE(loader.transport.RegMsg());
    FakeHost host(bus, c.script);
    loader.transport.Broadcast();
    loader.Pump();
    EXPECT_EQ(loader.answers.size(), c.answers) << c.name;
  }
}

TEST(FakeBus, LateAnswerThroughTheHostsOwnPoster) {
  FakeBus bus;
  Loader loader(bus);
  ASSERT_TRUE(loader.transport.RegMsg());
  std::deque<std::function<void()>> hostQueue;
  // With its own poster the host's answer passes through two queues: hostQueue first, then the
  // loader's. That is why the first Pump finds nothing and a second one is needed after the host's
  // entry has run.
  FakeHost host(bus, {}, [&](std::function<void()> fn) { hostQueue.push_back(std::move(fn)); });

  loader.transport.Broadcast();
  loader.Pump();
  EXPECT_TRUE(loader.answers.empty());
  ASSERT_EQ(hostQueue.size(), 1u);
  hostQueue.front()();  // the host gets round to it
  loader.Pump();
  EXPECT_EQ(loader.answers.size(), 1u);
}

TEST(FakeBus, QueryIsHandledInsideTheSendAndRepliedAfterIt) {
  FakeBus bus;
  Loader loader(bus);
  ASSERT_TRUE(loader.transport.RegMsg());
  FakeHost host(bus);

  EXPECT_EQ(loader.Send(host.Self(), "02B1"), SendStatus::Delivered);
  // Checked before Pump: the host already has the text when Send returns, so the query itself did
  // not go through the queue.
  EXPECT_EQ(host.Texts(), std::vector<std::string>{"02B1"});
  EXPECT_TRUE(loader.copies.empty()) << "the reply waits for the loader's message loop";

  loader.Pump();
  ASSERT_EQ(loader.copies.size(), 1u);
  EXPECT_EQ(loader.copies[0].sender, host.Self());
  EXPECT_EQ(loader.copies[0].text, "04AF0207");
  EXPECT_FALSE(loader.copies[0].duringSend);
}

TEST(FakeBus, ReplyFromInsideTheHandlerIsHandledDuringTheSend) {
  FakeBus bus;
  Loader loader(bus);
  ASSERT_TRUE(loader.transport.RegMsg());
  FakeHost host(bus, {.reply = "04AF020A", .replyInsideHandler = true});

  EXPECT_EQ(loader.Send(host.Self(), "02B1"), SendStatus::Delivered);
  ASSERT_EQ(loader.copies.size(), 1u);
  EXPECT_EQ(loader.copies[0].text, "04AF020A");
  EXPECT_TRUE(loader.copies[0].duringSend);
  // An empty queue shows that the reply was handled directly within Send, with no posted copy left
  // to arrive a second time.
  EXPECT_TRUE(loader.queue.empty());
}

TEST(FakeBus, OnlyTheQueryIsReplied) {
  FakeBus bus;
  Loader loader(bus);
  ASSERT_TRUE(loader.transport.RegMsg());
  FakeHost host(bus);
  // A reply of nullopt keeps this host quiet even for the query, while the other host has its
  // default reply but gets a text that is not the query.
  FakeHost silent(bus, {.reply = std::nullopt});

  EXPECT_EQ(loader.Send(host.Self(), "03B000"), SendStatus::Delivered);
  EXPECT_EQ(loader.Send(silent.Self(), "02B1"), SendStatus::Delivered);
  loader.Pump();
  EXPECT_TRUE(loader.copies.empty());
  EXPECT_EQ(host.Texts(), std::vector<std::string>{"03B000"});
  EXPECT_EQ(silent.Texts(), std::vector<std::string>{"02B1"});
}

TEST(FakeBus, StalledHostCostsTheBound) {
  FakeBus bus;
  std::vector<milliseconds> stalls;
  // The callback receives the bound given to Send, so the test can check that 5000 ms was charged
  // exactly once.
  bus.OnStall([&](milliseconds bound) { stalls.push_back(bound); });
  Loader loader(bus);
  ASSERT_TRUE(loader.transport.RegMsg());
  FakeHost host(bus, {.stall = true});

  EXPECT_EQ(loader.Send(host.Self(), "03B001", milliseconds{5000}), SendStatus::TimedOut);
  EXPECT_EQ(stalls, std::vector<milliseconds>{milliseconds{5000}});
  EXPECT_TRUE(host.Texts().empty());
  // The host never got the text, but the log still holds the attempt with its status.
  EXPECT_EQ(bus.LogTo(host.Self()).back().status, SendStatus::TimedOut);

  // Script() gives access to the script in use, so the change applies to the next send.
  host.Script().stall = false;  // it recovers
  EXPECT_EQ(loader.Send(host.Self(), "03B001"), SendStatus::Delivered);
  EXPECT_EQ(host.Texts(), std::vector<std::string>{"03B001"});
}

TEST(FakeBus, NobodyAtTheHandle) {
  FakeBus bus;
  Loader loader(bus);
  ASSERT_TRUE(loader.transport.RegMsg());
  // The handle outlives its host: the inner block destroys the host, and the copy in gone then
  // names nobody.
  Handle gone;
  {
    FakeHost host(bus);
    gone = host.Self();
  }
  EXPECT_EQ(loader.Send("", "03B001"), SendStatus::NoReceiver);
  EXPECT_EQ(loader.Send(gone, "03B001"), SendStatus::NoReceiver);
  EXPECT_EQ(loader.Send(":fake.999", "03B001"), SendStatus::NoReceiver);
}

TEST(FakeBus, WithoutABusNothingReachesAnybody) {
  // With false the bus is unavailable: RegMsg fails, the loader has no handle, and Broadcast must
  // still be harmless to call.
  FakeBus bus(false);
  Loader loader(bus);
  FakeHost host(bus);
  EXPECT_FALSE(loader.transport.RegMsg());
  EXPECT_EQ(loader.transport.Self(), "");
  loader.transport.Broadcast();
  EXPECT_EQ(loader.Send(host.Self(), "02B1"), SendStatus::NoReceiver);
  loader.Pump();
  EXPECT_TRUE(host.Received().empty());
  EXPECT_TRUE(loader.answers.empty());
}

TEST(FakeBus, LogKeepsSenderDwDataAndBytes) {
  FakeBus bus;
  Loader loader(bus);
  ASSERT_TRUE(loader.transport.RegMsg());
  FakeHost host(bus, {.answerBroadcast = false});
  const std::uint8_t raw[] = {'0', '3', 'B', '0', '0', '0'};
  // The value 7 differs from the zero that ordinary outgoing data carries, so a dropped or reset
  // dwData would show in the log.
  EXPECT_EQ(loader.transport.SendCopyData(host.Self(), 7, raw, milliseconds{5000}),
            SendStatus::Delivered);

  const auto log = bus.LogTo(host.Self());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].from, loader.transport.Self());
  EXPECT_EQ(log[0].wParam, loader.transport.Self());
  EXPECT_EQ(log[0].message, kCopyDataMessage);
  EXPECT_EQ(log[0].dwData, 7u);
  EXPECT_EQ(log[0].data.size(), 6u);
  EXPECT_EQ(log[0].Text(), "03B000");
}

TEST(FakeBus, PostedDeliveryAfterTheLoaderLeftIsDropped) {
  FakeBus bus;
  // The queue is declared outside the inner block so that the posted delivery outlives the
  // transport it was meant for.
  std::deque<std::function<void()>> queue;
  FakeHost host(bus);
  {
    FakeTransport transport(bus, [&](std::function<void()> fn) { queue.push_back(std::move(fn)); });
    ASSERT_TRUE(transport.RegMsg());
    transport.SetEvents({[](auto&&...) { FAIL() << "delivered to a party that left"; }, {}});
    transport.Broadcast();
  }
  // Destroying the transport does not take its delivery out of the queue. The posted function
  // itself has to notice that the receiver is gone and do nothing.
  ASSERT_EQ(queue.size(), 1u);
  queue.front()();
}

}  // namespace
}  // namespace qel::host
