#pragma once

#include <array>
#include <string_view>

namespace scriptfix {

// The script commands whose lines get the HardDisk marker, in the order they are tried. Letter
// case does not matter: entries are compared upper-cased.
inline constexpr std::array<std::string_view, 38> HardDiskCommands = {
    "LoadVar",           "SaveVar",           "ADDNAMELIST",
    "ADDGUILDLIST",      "ADDACCOUNTLIST",    "ADDIPLIST",
    "DELNAMELIST",       "DELGUILDLIST",      "DELACCOUNTLIST",
    "DELIPLIST",         "CHECKNAMELIST",     "CHECKACCOUNTLIST",
    "CHECKIPLIST",       "CHECKGUILDLIST",    "AddNameDateList",
    "DelNameDateList",   "ClearNameList",     "CheckAccountIPList",
    "CheckNameIPList",   "CheckCodeList",     "AddUseDateList",
    "DelUseDateList",    "INI_RELOAD",        "ADDLINELIST",
    "DELLINELIST",       "CHECKSTRINGLIST",   "ReadRandomLine",
    "ReadRandomStr",     "DelCodeList",       "WriteLineList",
    "DeleteLineList",    "ReadLine",          "DeleteLine",
    "WriteLine",         "InsertLine",        "CheckNameListPostion",
    "CheckUserDateType", "CheckNameDateList",
};

inline constexpr std::string_view kHardDiskMarker = " HardDisk";

}  // namespace scriptfix
