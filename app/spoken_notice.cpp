#include "spoken_notice.h"

#include "accessible_factory.h"

#include <QLabel>

namespace kazune {

SpokenNotice::SpokenNotice(QWidget* parent)
    : QWidget(parent)
    , m_line(new QLabel(this))
{
    InstallAccessibility();
    setFocusPolicy(Qt::NoFocus);
    // Shown, so that it counts as showing for a screen reader, but of no
    // size: nothing of it is drawn.
    setGeometry(0, 0, 0, 0);
    m_line->setGeometry(0, 0, 0, 0);
}

void SpokenNotice::Tell(const QString& text)
{
    m_line->setText(text);
    QAccessibleEvent shown(this, QAccessible::ObjectShow);
    QAccessible::updateAccessibility(&shown);
}

QString SpokenNotice::Told() const
{
    return m_line->text();
}

void SpokenNotice::InstallAccessibility()
{
    // A notification with no name of its own: what is spoken and brailled
    // is the label inside it.
    InstallAccessible<SpokenNotice, AccessibleAs<QAccessible::Notification>>();
}

} // namespace kazune
