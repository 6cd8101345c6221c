// Which of our methods a session-bus call is, from its header.
#include "host/bus_messages.h"

#include <gtest/gtest.h>

#include <string>

namespace qel::host {
namespace {

// Each row pairs a call header with the kind KindOfCall must give it. The header holds, in order,
// whether the message is a method call, then its interface, member and argument signature. The
// name becomes part of the gtest case name, so it must be unique and hold only letters, digits and
// underscores.
struct CallCase {
  const char* name;
  BusCallHeader header;
  BusCallKind kind;
};

// Interface, member and message type are judged before the signature: a foreign interface gives
// kNotOurs even with a good "suay", while "sus" on our WM_COPYDATA gives kBadArguments. An empty
// interface counts as ours, since D-Bus lets a caller leave it out.
const CallCase kCalls[] = {
    {"answer", {true, "org.qel.WindowMessages1", "WM_QEL_Answer", "si"}, BusCallKind::kAnswer},
    {"copy_data", {true, "org.qel.WindowMessages1", "WM_COPYDATA", "suay"}, BusCallKind::kCopyData},
    {"no_interface_named", {true, "", "WM_COPYDATA", "suay"}, BusCallKind::kCopyData},
    {"answer_without_interface", {true, "", "WM_QEL_Answer", "si"}, BusCallKind::kAnswer},
    {"another_interface",
     {true, "org.example.Other", "WM_COPYDATA", "suay"},
     BusCallKind::kNotOurs},
    {"interface_prefix", {true, "qel.WindowMessage", "WM_COPYDATA", "suay"}, BusCallKind::kNotOurs},
    {"introspection",
     {true, "org.freedesktop.DBus.Introspectable", "Introspect", ""},
     BusCallKind::kNotOurs},
    {"unknown_member",
     {true, "org.qel.WindowMessages1", "WM_QEL_Request", "si"},
     BusCallKind::kNotOurs},
    {"member_case",
     {true, "org.qel.WindowMessages1", "wm_copydata", "suay"},
     BusCallKind::kNotOurs},
    {"a_signal_of_that_name",
     {false, "org.qel.WindowMessages1", "WM_COPYDATA", "suay"},
     BusCallKind::kNotOurs},
    {"answer_without_lparam",
     {true, "org.qel.WindowMessages1", "WM_QEL_Answer", "s"},
     BusCallKind::kBadArguments},
    {"answer_with_more",
     {true, "org.qel.WindowMessages1", "WM_QEL_Answer", "sii"},
     BusCallKind::kBadArguments},
    {"copy_data_as_text",
     {true, "org.qel.WindowMessages1", "WM_COPYDATA", "sus"},
     BusCallKind::kBadArguments},
    {"copy_data_no_arguments",
     {true, "org.qel.WindowMessages1", "WM_COPYDATA", ""},
     BusCallKind::kBadArguments},
    {"copy_data_signed_dwdata", {true, "", "WM_COPYDATA", "siay"}, BusCallKind::kBadArguments},
};

class BusCall : public ::testing::TestWithParam<CallCase> {};

TEST_P(BusCall, IsOursOnlyWithOurInterfaceMemberAndSignature) {
  EXPECT_EQ(KindOfCall(GetParam().header), GetParam().kind);
}

// The generator copies the row's name into a string, so a failure shows the row and not an index.
INSTANTIATE_TEST_SUITE_P(Cases, BusCall, ::testing::ValuesIn(kCalls),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace qel::host
