#include "host/host_script.h"

namespace qel::host {

int HostBehaviour::AnswersTo(const Handle& loader) const {
  if (!script_.answerBroadcast || loader.empty()) return 0;
  return script_.answers;
}

bool HostBehaviour::StallsOn(std::string_view text) const {
  return script_.stall && (script_.stallOn.empty() || script_.stallOn == text);
}

CopyDataSteps HostBehaviour::OnCopyData(std::string_view text) const {
  CopyDataSteps steps;
  if (StallsOn(text)) steps.stallMs = script_.stallMs;
  if (script_.holdDevice && text == kReleaseText) steps.device = DeviceStep::Release;
  if (script_.holdDevice && text == kTakeBackText) steps.device = DeviceStep::TakeBack;
  if (text == kQueryText && script_.reply) {
    steps.reply = script_.reply;
    steps.replyInside = script_.replyInsideHandler;
  }
  return steps;
}

bool HostBehaviour::Received() {
  return script_.exitAfter > 0 && ++received_ == script_.exitAfter;
}

}  // namespace qel::host
