/*
 * Centres 310 x 170 over 800 x 600 at 0, 0: 245, 185.
 */
#include "shell/DialogPlacement.h"

QPoint DialogPosition(const QRect& ref, const QSize& dialog)
{
    return {ref.x() + ref.width() / 2 - dialog.width() / 2,
            ref.y() + ref.height() / 2 - dialog.height() / 2 - 30};
}
