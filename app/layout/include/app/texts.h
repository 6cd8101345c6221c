// What the workflow says to the operator: the status line's texts and the message boxes'.
// Once here, for the workflow and for the programs that read what it shows.
#pragma once

namespace qel::app {

inline constexpr const char* kNoDevice = "НЕТ УСТРОЙСТВА";
inline constexpr const char* kNoLink = "НЕТ СВЯЗИ";
inline constexpr const char* kCrcError = "Ошибка CRC";
inline constexpr const char* kLoadDone = "ЗАГРУЗКА ЗАВЕРШЕНА";
inline constexpr const char* kNoLinkAfter = "Нет связи";
inline constexpr const char* kTimeOut = "Time out";
inline constexpr const char* kErrorWrite = "Error Write";

}  // namespace qel::app
