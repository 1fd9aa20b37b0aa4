#pragma once
// The on-device analyzer as the dictation code sees it: a preparation made
// ahead of a recording, a session started from it once, and the session's
// audio input. The analyzer behind it is the platform's
// (platform/on_device_speech.h).

#include "providers/AppleSpeechAnalyzerPreparation.h"
#include "providers/AppleSpeechAnalyzerSession.h"
#include "providers/AppleSpeechAudioInputStream.h"
#include "providers/AppleSpeechTranscript.h"
