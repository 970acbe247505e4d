// Native text, the basic platform scalar types, and console output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#if defined(_WIN32)
#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#include <windows.h>
using NativeChar = wchar_t;
#define NATIVE_TEXT(x) L##x
// The characters that end a directory part of a path.
#define NATIVE_PATH_SEPARATORS L"\\/:"
#else
using NativeChar = char;
#define NATIVE_TEXT(x) x
#define NATIVE_PATH_SEPARATORS "/"
using BOOL = int;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using UINT = unsigned int;
using UINT32 = std::uint32_t;
using INT = int;
using WCHAR = wchar_t;
using SIZE_T = std::size_t;
using ULONG_PTR = std::uintptr_t;
using VOID = void;
using LPVOID = void*;
using HANDLE = void*;
using HGLOBAL = void*;
using HWND = void*;
#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif
#endif

using NativeString = std::basic_string<NativeChar>;
using NativeStringView = std::basic_string_view<NativeChar>;

// Writes text to standard output at once (a redirected stream is flushed too), line feeds in the
// platform's text mode; false, with the last error set, when it could not be written.
bool PrintText(NativeStringView text);

// Writes text to the error stream at once, line feeds as PrintText writes them.
void PrintError(NativeStringView text);
