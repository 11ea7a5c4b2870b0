#pragma once

#include <QAccessible>
#include <QAccessibleWidget>

namespace kazune {

// The accessible interface of a widget that is what its class says, but
// should be told to a screen reader in another role.
template <QAccessible::Role kRole> class AccessibleAs : public QAccessibleWidget {
public:
    explicit AccessibleAs(QWidget* widget)
        : QAccessibleWidget(widget, kRole)
    {
    }
};

// Makes an `Interface` for every widget of class `Widget` (not for its
// subclasses, which have class names of their own).
template <typename Widget, typename Interface>
QAccessibleInterface* MakeAccessible(const QString& className, QObject* object)
{
    if (className == QLatin1String(Widget::staticMetaObject.className()) && object->isWidgetType())
        return new Interface(static_cast<Widget*>(object));
    return nullptr;
}

// Has Qt make an `Interface` for each `Widget`: installed once per run.
template <typename Widget, typename Interface> void InstallAccessible()
{
    static const bool installed = [] {
        QAccessible::installFactory(&MakeAccessible<Widget, Interface>);
        return true;
    }();
    static_cast<void>(installed);
}

} // namespace kazune
