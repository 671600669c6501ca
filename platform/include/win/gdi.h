// GDI and painting: device contexts, invalidation and WM_PAINT, fonts, stock
// objects, text output, rectangles filled with a brush, and carets.
//
// Every window paints into a surface of character cells. One cell is 8 x 16
// pixels: pixel coordinates map to cells by x / 8 and y / 16. The one font
// that the layer offers measures 8 wide (average) and 16 high with its
// external leading, whatever CreateFont asks for.
#pragma once

#include "win/types.h"

// The layer's public face: exported from its shared library, which is
// otherwise built with hidden visibility.
#pragma GCC visibility push(default)

namespace win {

constexpr int CELL_WIDTH = 8;
constexpr int CELL_HEIGHT = 16;

// Background modes.
constexpr int TRANSPARENT = 1;
constexpr int OPAQUE = 2;

// Stock objects.
constexpr int WHITE_BRUSH = 0;
constexpr int LTGRAY_BRUSH = 1;
constexpr int GRAY_BRUSH = 2;
constexpr int DKGRAY_BRUSH = 3;
constexpr int BLACK_BRUSH = 4;
constexpr int NULL_BRUSH = 5;
constexpr int HOLLOW_BRUSH = NULL_BRUSH;
constexpr int WHITE_PEN = 6;
constexpr int BLACK_PEN = 7;
constexpr int NULL_PEN = 8;
constexpr int OEM_FIXED_FONT = 10;
constexpr int ANSI_FIXED_FONT = 11;
constexpr int ANSI_VAR_FONT = 12;
constexpr int SYSTEM_FONT = 13;
constexpr int DEVICE_DEFAULT_FONT = 14;
constexpr int DEFAULT_PALETTE = 15;
constexpr int SYSTEM_FIXED_FONT = 16;

// Font constants.
constexpr int FW_DONTCARE = 0;
constexpr int FW_NORMAL = 400;
constexpr BYTE ANSI_CHARSET = 0;
constexpr BYTE OEM_CHARSET = 255;
constexpr BYTE DEFAULT_PITCH = 0;
constexpr BYTE FIXED_PITCH = 1;
constexpr BYTE FF_DONTCARE = 0x00;
constexpr BYTE FF_MODERN = 0x30;

struct PAINTSTRUCT {
    HDC hdc;
    BOOL fErase;
    RECT rcPaint;
    BOOL fRestore;
    BOOL fIncUpdate;
    BYTE rgbReserved[16];
};

struct TEXTMETRIC {
    int tmHeight;
    int tmAscent;
    int tmDescent;
    int tmInternalLeading;
    int tmExternalLeading;
    int tmAveCharWidth;
    int tmMaxCharWidth;
    int tmWeight;
    BYTE tmItalic;
    BYTE tmUnderlined;
    BYTE tmStruckOut;
    BYTE tmFirstChar;
    BYTE tmLastChar;
    BYTE tmDefaultChar;
    BYTE tmBreakChar;
    BYTE tmPitchAndFamily;
    BYTE tmCharSet;
    int tmOverhang;
    int tmDigitizedAspectX;
    int tmDigitizedAspectY;
};

// Device contexts.
HDC GetDC(HWND hwnd);
int ReleaseDC(HWND hwnd, HDC dc);
HDC BeginPaint(HWND hwnd, PAINTSTRUCT* ps);
void EndPaint(HWND hwnd, const PAINTSTRUCT* ps);
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
int SetBkMode(HDC dc, int mode);
BOOL TextOut(HDC dc, int x, int y, const char* text, int count);
int FillRect(HDC dc, const RECT* rect, HBRUSH brush);
BOOL GetClientRect(HWND hwnd, RECT* rect);

// Invalidation. Invalidations of one window merge into one WM_PAINT, made
// when the queue holds nothing else. A null rectangle means the whole client
// area; erase fills the invalid part with the class background first.
void InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase);
void ValidateRect(HWND hwnd, const RECT* rect);
void UpdateWindow(HWND hwnd);

// Fonts and stock objects.
HFONT CreateFont(int height, int width, int escapement, int orientation, int weight, BYTE italic,
                 BYTE underline, BYTE strike_out, BYTE char_set, BYTE out_precision,
                 BYTE clip_precision, BYTE quality, BYTE pitch_and_family, const char* face);
BOOL GetTextMetrics(HDC dc, TEXTMETRIC* tm);
HGDIOBJ GetStockObject(int index);
BOOL DeleteObject(HGDIOBJ object);

// Carets: one per process, owned by the window that created it. The display
// shows it as the cursor where the terminal can.
BOOL CreateCaret(HWND hwnd, HBITMAP bitmap, int width, int height);
BOOL DestroyCaret();
BOOL SetCaretPos(int x, int y);
BOOL GetCaretPos(POINT* point);
BOOL ShowCaret(HWND hwnd);
BOOL HideCaret(HWND hwnd);

// Files dropped on a window (WM_DROPFILES) pass through as handles; the
// display of this layer never produces them itself.
void DragAcceptFiles(HWND hwnd, BOOL accept);

// The display service for text consoles: a console window hands each text
// it prints here, so that the headless display can write it to standard
// output a line at a time (in UTF-8). The terminal display shows the
// window's painted cells instead and ignores it. Text is in the ANSI
// character set (Windows-1252).
void DisplayConsoleText(HWND hwnd, const char* text);

}  // namespace win
#pragma GCC visibility pop
