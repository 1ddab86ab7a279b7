// The main window's layout, fonts and controls as they show.
#include <gtest/gtest.h>

#include <algorithm>

#include "testing/ui/form1_test.h"
#include "testing/ui/ui_test_support.h"

namespace scriptfix::ui {
namespace {

TEST_F(Form1Test, LayoutAndSettings) {
  HWND hwnd = form->Handle();
  RECT client, window;
  GetClientRect(hwnd, &client);
  GetWindowRect(hwnd, &window);
  EXPECT_EQ(client.right, Scale(804));
  EXPECT_EQ(client.bottom, Scale(417));
  EXPECT_EQ(window.left, 0);
  EXPECT_EQ(window.top, 0);
  EXPECT_EQ(testing::WindowText(hwnd), L"Form1");
  EXPECT_TRUE(GetWindowLongPtrW(hwnd, GWL_STYLE) & WS_THICKFRAME);
  EXPECT_EQ(reinterpret_cast<HBRUSH>(GetClassLongPtrW(hwnd, GCLP_HBRBACKGROUND)),
            GetSysColorBrush(COLOR_BTNFACE));

  LOGFONTW font{};
  ASSERT_TRUE(GetObjectW(form->Font(), sizeof(font), &font));
  EXPECT_EQ(font.lfHeight, -Scale(11));
  EXPECT_EQ(std::wstring(font.lfFaceName), L"Tahoma");
  EXPECT_EQ(font.lfCharSet, DEFAULT_CHARSET);

  const struct {
    HWND hwnd;
    TRect96 bounds;
    const wchar_t* text;
  } controls[] = {
      {form->EditPath->Handle(), {8, 8, 788, 21}, L""},
      {form->btnQuestPath->Handle(), {8, 35, 385, 25}, L"\u66FF\u6362QuestDiary\u8DEF\u5F84"},
      {form->btnHardDisk->Handle(), {411, 35, 385, 25}, L"HardDisk"},
      {form->mmo1->Handle(), {8, 66, 788, 343}, L""},
  };
  for (std::size_t i = 0; i < std::size(controls); ++i) {
    const auto& c = controls[i];
    RECT at = testing::RectInParent(c.hwnd);
    RECT want = testing::Scaled(c.bounds);
    EXPECT_TRUE(EqualRect(&at, &want)) << "control " << i << " at " << at.left << "," << at.top
                                       << " " << at.right - at.left << "x" << at.bottom - at.top;
    EXPECT_EQ(testing::WindowText(c.hwnd), c.text);
    EXPECT_EQ(reinterpret_cast<HFONT>(SendMessageW(c.hwnd, WM_GETFONT, 0, 0)), form->Font());
    // Tab order is the table's order, round to the first.
    EXPECT_EQ(GetNextDlgTabItem(hwnd, c.hwnd, FALSE), controls[(i + 1) % std::size(controls)].hwnd);
  }
  EXPECT_EQ(form->EditPath->ButtonWidth(), 15);
  EXPECT_EQ(form->EditPath->AltBtnWidth(), 15);
  EXPECT_FALSE(form->EditPath->AltBtnVisible());
  EXPECT_EQ(GetFocus(), form->EditPath->Handle());
  EXPECT_EQ(form->Path(), "");
}

// The suggestion list of the path field, when one of this thread's windows shows it.
BOOL CALLBACK VisitForSuggestions(HWND hwnd, LPARAM data) {
  wchar_t name[32] = L"";
  GetClassNameW(hwnd, name, 32);
  if (IsWindowVisible(hwnd) && std::wstring(name) == L"TFolderComplete") {
    *reinterpret_cast<HWND*>(data) = hwnd;
    return FALSE;
  }
  return TRUE;
}

TEST_F(Form1Test, LayoutSuggestionsBelowTheFieldClearOfTheButtons) {
  testing::BrowseTree folders;
  folders.Mkdir("Envir\\QuestDiary");
  SetFocus(form->EditPath->Handle());
  for (wchar_t c : AnsiToWide(folders.root()) + L"\\Envir\\") {
    SendMessageW(form->EditPath->Handle(), WM_CHAR, c, 1);
  }
  Application->ProcessMessages();
  HWND list = nullptr;
  EnumThreadWindows(GetCurrentThreadId(), VisitForSuggestions, reinterpret_cast<LPARAM>(&list));
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(GetWindow(list, GW_OWNER), form->Handle());
  RECT at, field, overlap;
  GetWindowRect(list, &at);
  GetWindowRect(form->EditPath->Handle(), &field);
  EXPECT_GE(at.top, field.bottom);
  EXPECT_EQ(at.left, field.left);
  EXPECT_EQ(at.right, field.right);
  for (HWND button : {form->btnQuestPath->Handle(), form->btnHardDisk->Handle()}) {
    RECT r;
    GetWindowRect(button, &r);
    EXPECT_FALSE(IntersectRect(&overlap, &at, &r));
  }
  EXPECT_EQ(GetFocus(), form->EditPath->Handle());
}

TEST_F(Form1Test, EdgesThatLineUpAt96DpiLineUpAtEveryScale) {
  for (int dpi : {96, 120, 144, 192}) {
    SCOPED_TRACE(dpi);
    const RECT field = ScaledEdges(form->EditPath->Bounds(), dpi);
    const RECT quest = ScaledEdges(form->btnQuestPath->Bounds(), dpi);
    const RECT hard = ScaledEdges(form->btnHardDisk->Bounds(), dpi);
    const RECT log = ScaledEdges(form->mmo1->Bounds(), dpi);
    EXPECT_EQ(quest.left, field.left);
    EXPECT_EQ(log.left, field.left);
    EXPECT_EQ(hard.right, field.right);
    EXPECT_EQ(log.right, field.right);
    EXPECT_EQ(hard.top, quest.top);
    EXPECT_EQ(hard.bottom, quest.bottom);
    // The margins round the same on all four sides.
    EXPECT_EQ(Scale(804, dpi) - field.right, field.left);
    EXPECT_EQ(Scale(417, dpi) - log.bottom, field.left);
  }
  // Sizes rounded one by one put it at 1195.
  EXPECT_EQ(ScaledEdges(form->btnHardDisk->Bounds(), 144).right, 1194);
}

TEST_F(Form1Test, ChineseCaptionDrawsAsGlyphsNotBoxes) {
  // A character the form's font cannot draw, even through the fonts linked to it, shows as the
  // font's glyph 0: a box.
  const testing::TInk box = testing::TextInk(form->Font(), std::wstring(1, L'\0'), true);
  ASSERT_FALSE(box.empty());
  for (wchar_t c : std::wstring(L"\u66FF\u6362\u8DEF\u5F84")) {  // 替换路径
    const testing::TInk glyph = testing::TextInk(form->Font(), std::wstring(1, c));
    EXPECT_FALSE(glyph.empty());
    EXPECT_NE(glyph, box) << "U+" << std::hex << static_cast<int>(c);
  }
  // And the button, as it shows on the screen, has no box in its caption.
  EXPECT_FALSE(testing::Contains(testing::WindowInk(form->btnQuestPath->Handle()), box));
}

// The face a font draws in, as the system chose it for the name asked.
std::wstring FaceDrawn(HFONT font) {
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, font);
  wchar_t face[LF_FACESIZE] = L"";
  GetTextFaceW(dc, LF_FACESIZE, face);
  SelectObject(dc, old);
  DeleteDC(dc);
  return face;
}

TEST_F(Form1Test, TahomaIsTheFaceDrawn) { EXPECT_EQ(FaceDrawn(form->Font()), L"Tahoma"); }

// The missing-glyph test itself: it knows the font's own box, and no glyph of the text below.
TEST_F(Form1Test, GlyphsNotBoxesTellsABoxFromAGlyph) {
  EXPECT_TRUE(testing::IsBoxOutline(testing::TextInk(form->Font(), std::wstring(1, L'\0'), true)));
  for (const testing::TInk& cell :
       testing::Cells(testing::TextInk(form->Font(), L"A\u4E2D\u6587"))) {
    EXPECT_FALSE(testing::IsBoxOutline(cell));
  }
}

// The path field and the log draw through Uniscribe, which takes the characters the form's font
// lacks from a fallback font of its own rather than from the fonts linked to it (as the buttons'
// captions do): each character of a Chinese path must show as a glyph there too.
TEST_F(Form1Test, FieldAndLogDrawChineseAsGlyphsNotBoxes) {
  const std::wstring text = L"\u4E2D\u6587";  // 中文
  form->EditPath->SetText(text);
  form->mmo1->AddLine(text);
  // No caret beside the text.
  SetFocus(form->btnHardDisk->Handle());
  Application->ProcessMessages();
  TEXTMETRICW metrics{};
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, form->Font());
  GetTextMetricsW(dc, &metrics);
  SelectObject(dc, old);
  DeleteDC(dc);
  for (HWND control : {form->EditPath->Handle(), form->mmo1->Handle()}) {
    SCOPED_TRACE(control == form->mmo1->Handle() ? "log" : "field");
    testing::TInk ink = testing::WindowInk(control);
    // The text's first line, left of the field's button; the line is as tall as the font.
    ink.resize(std::min<std::size_t>(ink.size(), metrics.tmHeight + Scale(4)));
    for (auto& row : ink) row.resize(row.size() / 2);
    const std::vector<testing::TInk> cells = testing::Cells(ink);
    ASSERT_FALSE(cells.empty());
    const testing::TInk all = testing::Trimmed(ink);
    // Two characters of the font's height, side by side.
    EXPECT_GE(all.size() * 2, static_cast<std::size_t>(metrics.tmAscent));
    EXPECT_GE(all[0].size(), all.size());
    for (const testing::TInk& cell : cells) EXPECT_FALSE(testing::IsBoxOutline(cell));
  }
}

TEST_F(Form1Test, LogIsAReadOnlyWhiteWrappingMemoWithoutLimit) {
  HWND memo = form->mmo1->Handle();
  const LONG_PTR style = GetWindowLongPtrW(memo, GWL_STYLE);
  EXPECT_TRUE(style & ES_MULTILINE);
  EXPECT_TRUE(style & ES_READONLY);
  EXPECT_TRUE(style & WS_VSCROLL);
  EXPECT_FALSE(style & WS_HSCROLL);
  EXPECT_FALSE(style & ES_AUTOHSCROLL);  // word wrap
  HDC dc = GetDC(memo);
  EXPECT_EQ(reinterpret_cast<HBRUSH>(SendMessageW(form->Handle(), WM_CTLCOLORSTATIC,
                                                  reinterpret_cast<WPARAM>(dc),
                                                  reinterpret_cast<LPARAM>(memo))),
            GetSysColorBrush(COLOR_WINDOW));
  ReleaseDC(memo, dc);

  // Well past an edit's default limit.
  const std::wstring line = L"C:\\game\\Mir200\\Envir\\QuestDiary\\npc\\file00000.txt" + kChanges;
  // A run over 50,000 files logs 50,000 lines, in the batches a run appends.
  const std::vector<std::wstring> batch(1000, line);
  for (int i = 0; i < 50; ++i) form->mmo1->AddLines(batch);
  std::vector<std::wstring> lines = form->mmo1->Lines();
  ASSERT_EQ(lines.size(), 50000u);
  EXPECT_EQ(lines.front(), line);
  EXPECT_EQ(lines.back(), line);
}

TEST_F(Form1Test, ControlsKeepTheirPlaceWhenResized) {
  RECT before = testing::RectInParent(form->mmo1->Handle());
  RECT edit_before = testing::RectInParent(form->EditPath->Handle());
  for (SIZE size : {SIZE{1200, 900}, SIZE{300, 200}}) {
    SetWindowPos(form->Handle(), nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER);
    Application->ProcessMessages();
    RECT after = testing::RectInParent(form->mmo1->Handle());
    RECT edit_after = testing::RectInParent(form->EditPath->Handle());
    EXPECT_TRUE(EqualRect(&before, &after));
    EXPECT_TRUE(EqualRect(&edit_before, &edit_after));
  }
}

// Menus and message boxes draw in the system's fonts, not the form's: the undo's texts must show
// there as glyphs too.
TEST_F(Form1Test, MenuAndBoxFontsDrawTheUndoTextsAsGlyphs) {
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof(metrics);
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0));
  for (const LOGFONTW* face : {&metrics.lfMenuFont, &metrics.lfMessageFont}) {
    SCOPED_TRACE(WideToAnsi(face->lfFaceName));
    HFONT font = CreateFontIndirectW(face);
    const testing::TInk box = testing::TextInk(font, std::wstring(1, L'\0'), true);
    ASSERT_FALSE(box.empty());
    // 撤销已恢复, and 关闭 of the system menu
    for (wchar_t c : std::wstring(L"\u64A4\u9500\u5DF2\u6062\u590D\u5173\u95ED")) {
      const testing::TInk glyph = testing::TextInk(font, std::wstring(1, c));
      EXPECT_FALSE(glyph.empty());
      EXPECT_NE(glyph, box) << "U+" << std::hex << static_cast<int>(c);
      EXPECT_FALSE(testing::IsBoxOutline(glyph)) << "U+" << std::hex << static_cast<int>(c);
    }
    DeleteObject(font);
  }
}

// A caption button as the system draws it, frame and all (Wine draws the form's caption this way
// when it draws the frames itself), cut to the glyph inside the frame.
testing::TInk CaptionGlyph(UINT button) {
  const int w = GetSystemMetrics(SM_CXSIZE), h = GetSystemMetrics(SM_CYSIZE) - 2;
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, w, h);
  HGDIOBJ old = SelectObject(dc, bitmap);
  RECT all{0, 0, w, h};
  FillRect(dc, &all, GetSysColorBrush(COLOR_BTNFACE));
  DrawFrameControl(dc, &all, DFC_CAPTION, button);
  // The frame's edges are two pixels wide.
  testing::TInk ink = testing::InkOf(dc, {2, 2, w - 2, h - 2});
  SelectObject(dc, old);
  DeleteObject(bitmap);
  DeleteDC(dc);
  ReleaseDC(nullptr, screen);
  return testing::Trimmed(ink);
}

// The caption buttons are glyphs of Marlett: without it they read "0 1 r". Close is an X
// (symmetric both ways), minimize a filled bar wider than tall, maximize a window as wide as
// tall.
TEST_F(Form1Test, CaptionButtonsDrawTheirSymbols) {
  HFONT marlett = CreateFontW(-Scale(12), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, SYMBOL_CHARSET,
                              OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                              DEFAULT_PITCH | FF_DONTCARE, L"Marlett");
  EXPECT_EQ(FaceDrawn(marlett), L"Marlett");
  DeleteObject(marlett);

  const testing::TInk close = CaptionGlyph(DFCS_CAPTIONCLOSE);
  ASSERT_GE(close.size(), 4u);
  const std::size_t h = close.size(), w = close[0].size();
  std::size_t inked = 0, asymmetric = 0;
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      inked += close[y][x];
      asymmetric += close[y][x] != close[y][w - 1 - x] || close[y][x] != close[h - 1 - y][x];
    }
  }
  EXPECT_LE(asymmetric * 5, inked) << "close: " << testing::InkText(close);
  EXPECT_TRUE(close[h / 2][w / 2]) << "close: " << testing::InkText(close);

  const testing::TInk minimize = CaptionGlyph(DFCS_CAPTIONMIN);
  ASSERT_FALSE(minimize.empty());
  EXPECT_GT(minimize[0].size(), minimize.size()) << "minimize: " << testing::InkText(minimize);
  // Filled, but for a grey pixel at its ends.
  std::size_t filled = 0;
  for (const auto& row : minimize) filled += std::count(row.begin(), row.end(), true);
  EXPECT_GE(filled * 5, minimize.size() * minimize[0].size() * 4)
      << "minimize: " << testing::InkText(minimize);

  const testing::TInk maximize = CaptionGlyph(DFCS_CAPTIONMAX);
  ASSERT_FALSE(maximize.empty());
  EXPECT_GE(maximize[0].size() * 5, maximize.size() * 4)
      << "maximize: " << testing::InkText(maximize);
  // Its top and bottom edges, drawn across (its right edge is grey at small sizes).
  for (const auto* row : {&maximize.front(), &maximize.back()}) {
    EXPECT_GE(5 * std::count(row->begin(), row->end(), true), 4 * static_cast<long>(row->size()))
        << "maximize: " << testing::InkText(maximize);
  }
}

}  // namespace
}  // namespace scriptfix::ui
