#include "spoken_notice.h"

#include <QAccessibleWidget>
#include <QLabel>

namespace kazune {

namespace {

// A notification with no name of its own: what is spoken and brailled is
// the label inside it.
class AccessibleNotice : public QAccessibleWidget {
public:
    explicit AccessibleNotice(SpokenNotice* notice)
        : QAccessibleWidget(notice, QAccessible::Notification)
    {
    }
};

QAccessibleInterface* MakeAccessible(const QString& className, QObject* object)
{
    if (className == QLatin1String(SpokenNotice::staticMetaObject.className()) && object->isWidgetType())
        return new AccessibleNotice(static_cast<SpokenNotice*>(object));
    return nullptr;
}

} // namespace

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
    static const bool installed = [] {
        QAccessible::installFactory(MakeAccessible);
        return true;
    }();
    static_cast<void>(installed);
}

} // namespace kazune
