// Screens that the benchmarks draw and interpret: host messages of realistic
// forms, and a busy screen written straight into the cells.
#pragma once

#include <string>
#include <vector>

#include "vt7181.h"

namespace benchforms {

constexpr unsigned char ADDRESS_BIAS = 0x20;
constexpr unsigned char MESSAGE_ADDRESS = 0x01;
constexpr unsigned char CLEAR_SCREEN = '5';  // after ESC
constexpr unsigned char SET_SOM = '6';       // after ESC

// SYN SYN SOH heading STX text ETX BCC; the check covers STX to ETX.
inline std::string Message(const std::string& text)
{
    std::string frame = {char(SYN), char(SYN), char(SOH), char(MESSAGE_ADDRESS), 0x01, char(STX)};
    unsigned char check = STX;
    for (char c : text)
        check ^= static_cast<unsigned char>(c);
    check ^= ETX;
    frame += text;
    frame.push_back(char(ETX));
    frame.push_back(char(check));
    return frame;
}

inline std::string At(int row, int column)
{
    return {char(VT), char(ADDRESS_BIAS + row), char(HT), char(ADDRESS_BIAS + column)};
}

// A full 80 x 25 form as a host application draws it: cleared screen,
// addressed labels and fields, a flashing field now and then, line ends that
// clear the rest of a row. The variant changes the texts and the layout a
// little, so that no two reads are the same. About 2 KB each.
inline std::string FormText(int variant)
{
    static const char* const kLabels[] = {"Customer name  ", "Account number ", "Delivery street",
                                          "Town / postcode", "Order reference", "Quantity       "};
    std::string text = {char(ESC), char(CLEAR_SCREEN), char(DC1)};
    text += At(0, 20) + "ORDER ENTRY - SCREEN " + std::to_string(variant + 1);
    for (int row = 2; row < 24; ++row) {
        const int column = (row + variant) % 3 == 0 ? 2 : 4;
        text += At(row, column) + char(DC1) + kLabels[(row + variant) % 6] + " : ";
        text += char(row % 7 == 3 ? DC3 : DC4);
        text += std::string(static_cast<size_t>(22 + (row * 5 + variant) % 18), char('a' + (row + variant) % 26));
        text += char(DC1);
        text += " (" + std::to_string(row * 37 + variant) + ")";
        text += At(row, 58) + "Code " + char(DC4) + std::to_string(100000 + row * 7919 + variant) + char(DC1);
        if (row % 4 == 0)
            text += char(LF);  // ends the row: the rest of it is cleared
    }
    text += At(24, 0) + char(DC2) + "F1 help  F2 lookup  F5 send  F10 leave" + char(DC1);
    text += At(2, 22) + char(ESC) + char(SET_SOM);
    return text;
}

// A typical data-entry form: a title, a dozen labelled fields, one of them
// flashing, and a line of key help; about a fifth of the cells show anything.
inline std::string TypicalFormText()
{
    static const char* const kLabels[] = {"Customer", "Account", "Street", "Town", "Postcode", "Telephone",
                                          "Order", "Item", "Quantity", "Price", "Delivery", "Remarks"};
    std::string text = {char(ESC), char(CLEAR_SCREEN), char(DC1)};
    text += At(1, 30) + "ORDER ENTRY";
    for (int k = 0; k < 12; ++k) {
        const int row = 4 + k * 3 / 2;
        text += At(row, 6) + char(DC1) + kLabels[k] + std::string(12 - std::string(kLabels[k]).size(), '.') + ":";
        text += At(row, 22) + char(k == 5 ? DC3 : DC4) + std::string(static_cast<size_t>(8 + (k * 7) % 17), 'x');
        text += char(DC1);
    }
    text += At(23, 2) + "F1 help   F2 lookup   F5 send   F10 leave";
    text += At(4, 22) + char(ESC) + char(SET_SOM);
    return text;
}

inline std::vector<std::string> Forms(int count)
{
    std::vector<std::string> forms;
    for (int v = 0; v < count; ++v)
        forms.push_back(Message(FormText(v)));
    return forms;
}

// Every cell non-blank, in fields of 4 to 19 cells of one look each: plain,
// bright, reverse, underlined, flashing, flashing reverse, italic, raised.
inline void FillBusy(CVDU& screen)
{
    static const unsigned short kLooks[] = {
        VA_NONE, VA_BRIGHT, VA_REVERSE, VA_UNDERLINE, VA_BLINK, VA_BLINK | VA_REVERSE, VA_BRIGHT | VA_PROTECTED,
        VA_ITALIC, VA_OVERLINE, VA_NONE, VA_BRIGHT | VA_BLINK, VA_RAISED};
    const int lookCount = static_cast<int>(sizeof kLooks / sizeof kLooks[0]);
    unsigned seed = 12345;
    int left = 0;
    unsigned short look = VA_NONE;
    for (int row = 0; row < screen.Rows(); ++row) {
        for (int column = 0; column < screen.Columns(); ++column) {
            if (left-- <= 0) {
                seed = seed * 1103515245u + 12345u;
                left = 4 + static_cast<int>((seed >> 16) % 16);
                look = kLooks[(seed >> 8) % static_cast<unsigned>(lookCount)];
            }
            CCharCell* cell = screen.Address(static_cast<unsigned char>(column), static_cast<unsigned char>(row));
            cell->m_cChar = static_cast<char>('!' + (row * 7 + column) % 94);
            cell->m_wAttr = look;
        }
    }
}

}  // namespace benchforms
