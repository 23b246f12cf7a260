// Indexed control families: member 0 is placed at design time; members i are loaded at run time
// as copies of member 0 as it is at that moment, and unloaded again.
#pragma once

#include <QMap>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>

namespace platform
{

template <class T> class ControlFamily
{
  public:
    ControlFamily() = default;
    explicit ControlFamily(T *member0) { setMember0(member0); }

    void setMember0(T *member0)
    {
        m_members[0] = member0;
        member0->setProperty("Index", 0);
    }

    T *operator[](int i) const { return member(i); }
    T *member(int i) const
    {
        auto it = m_members.constFind(i);
        return it == m_members.constEnd() ? nullptr : it->data();
    }
    bool exists(int i) const { return member(i) != nullptr; }

    // Loads member i as a copy of member 0, in member 0's container, hidden. Returns nullptr
    // when member i exists already or member 0 is missing: loading never replaces a member.
    T *load(int i)
    {
        T *m0 = member(0);
        if (!m0 || i <= 0 || exists(i)) return nullptr;
        T *m = cloneOf(m0);
        m->setProperty("Index", i);
        m_members[i] = m;
        if (onLoad) onLoad(i, m);
        return m;
    }

    // Unloads member i (never member 0). The object is deleted once the current event has
    // returned, so a control may unload itself from its own event handler.
    bool unload(int i)
    {
        if (i == 0) return false;
        auto it = m_members.find(i);
        if (it == m_members.end()) return false;
        QPointer<T> obj = *it;
        m_members.erase(it);
        if (obj) {
            if (onUnload) onUnload(i, obj);
            if constexpr (std::is_base_of_v<QWidget, T>) obj->hide();
            obj->deleteLater();
        }
        return true;
    }

    // The highest loaded index (0 when only member 0 exists).
    int ubound() const { return m_members.isEmpty() ? -1 : m_members.lastKey(); }
    QList<int> indexes() const { return m_members.keys(); }

    std::function<void(int, T *)> onLoad;
    std::function<void(int, T *)> onUnload;

  private:
    static T *cloneOf(T *m0)
    {
        if constexpr (std::is_base_of_v<QWidget, T>)
            return m0->clone(m0->parentWidget());
        else
            return m0->clone(m0->parent());
    }

    QMap<int, QPointer<T>> m_members;
};

} // namespace platform
