// Readable Qt texts in test failure messages.
#ifndef VELBROOK_TESTS_QT_GTEST_PRINT_H
#define VELBROOK_TESTS_QT_GTEST_PRINT_H

#include <QString>
#include <QStringList>

#include <ostream>

// GoogleTest finds these overloads by argument-dependent lookup; a QString prints in quotes, a
// list as {"a", "b"}, with an empty list as {}.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

inline void PrintTo(const QStringList& list, std::ostream* os)
{
    *os << '{';
    for (int i = 0; i < list.size(); ++i) {
        if (i)
            *os << ", ";
        PrintTo(list[i], os);
    }
    *os << '}';
}

#endif
