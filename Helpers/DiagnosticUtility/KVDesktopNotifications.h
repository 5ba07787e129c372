#pragma once

// The process's own notification centre for the desktop face: notifications
// posted here reach only observers in this process, on the main thread.

#include <QObject>

class KVDesktopNotifications : public QObject {
    Q_OBJECT

public:
    static KVDesktopNotifications* defaultCenter();

    // Posts "KestrovaStatusChanged".
    void postStatusChanged() { emit statusChanged(); }

signals:
    void statusChanged();
};
