/*
 * Declares the About dialog that the main window opens modally from its tray menu.
 */
#pragma once

#include <QDialog>

class AboutDialog : public QDialog
{
    Q_OBJECT
public:
    explicit AboutDialog(QWidget *parent = nullptr);
};
