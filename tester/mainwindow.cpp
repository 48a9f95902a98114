/*
 * Builds the tester's window from its variant and serves the connection bar: it opens and closes
 * card panels in tabs, searches for ports or cards, and switches the language. A search runs on a
 * detached std::thread that reaches the window only through the shared SearchGate. Inside the
 * gate, updatePortsUI is rewired to the delivery slot for that kind of search by a queued
 * connection, so the box and the message boxes change on the GUI thread. Keyed builds hand out
 * card numbers from cardNumbers under cardNumbersMutex, and closeTab gives a number back. A
 * language chosen in the box is saved to the settings file and passed to GQTranslatorManager,
 * whose language-change event brings each window through retranslate.
 */
#include "mainwindow.h"

#include "addresscompleter.h"
#include "cardfacts/cardslots.h"
#include "gqtranslatormanager.h"
#include "kavro_iolb.h"
#include "linkcorner.h"
#include "platform/moduleversion.h"
#include "panel/errortext.h"
#include "panel/kavrowidget.h"
#include "searchgate.h"
#include "shellsettings.h"
#include "simpleprogressdialog.h"
#include "ui_mainwindow.h"

#include <thread>

#include <QHostAddress>
#include <QLabel>
#include <QMessageBox>
#include <QSettings>
#include <QTimer>

void registerSearchTypes()
{
    // The names given match updatePortsUI's parameter types as written, so a queued connection of
    // that signal can copy these arguments from the worker thread to the window's thread.
    qRegisterMetaType<std::shared_ptr<std::atomic<bool>>>("std::shared_ptr<std::atomic<bool>>");
    qRegisterMetaType<SimpleProgressDialog *>("SimpleProgressDialog*");
}

QString testerSettingsPath()
{
    return kavrosettings::path();
}

void applySavedLanguage(const TesterVariant &variant)
{
    // A settings file without the key yields "0", so a fresh install starts in language 0 of the
    // manager's list.
    const QSettings settings(testerSettingsPath(), QSettings::IniFormat);
    GQTranslatorManager *languages = GQTranslatorManager::instance();
    // The base is set before the language, so the setLanguage call below can load its catalogues
    // at once.
    languages->setCatalogueBase(variant.catalogueBase);
    languages->setLanguage(settings.value(shellsettings::Language, QStringLiteral("0")).toInt());
}

MainWindow::MainWindow(TesterVariant buildVariant, QWidget *parent)
    : QMainWindow(parent), ui(new Ui::MainWindow), variant(std::move(buildVariant)),
      gate(std::make_shared<SearchGate>(this))
{
    ui->setupUi(this);
    // Page 0 is the welcome page and page 1 the tabs; every path that leaves no tab open returns
    // to 0, and openCard switches to 1.
    ui->stackedWidget->setCurrentIndex(0);
    // The window and the panels' form are full: the current card's link line goes beside the
    // tabs.
    new LinkCorner(ui->tabWidget);
    if (!variant.portField) {
        // The bar names a card, not an address and a port. The form's caption pass still sets
        // the port's caption, so the widgets leave the window but live.
        for (QWidget *unused :
             {static_cast<QWidget *>(ui->label_2), static_cast<QWidget *>(ui->lineEditPort)}) {
            // Each widget is taken out of the layout and unparented, so it no longer shows;
            // unusedWidgets now owns it and deletes it with the window, while ui keeps its pointer
            // for retranslateUi.
            ui->horizontalLayout_2->removeWidget(unused);
            unused->setParent(nullptr);
            unusedWidgets.emplace_back(unused);
        }
        // Only the object name changes, not the ui member: code that finds the box by name sees
        // comboBoxBoardNo in these builds.
        ui->comboBoxIP->setObjectName(QStringLiteral("comboBoxBoardNo"));
        ui->comboBoxIP->setMinimumWidth(90);
    }

    // The language names change length with the language. By default the box takes its width
    // once, when first shown: first shown in Chinese, it would cut "English" short.
    ui->comboBoxLanguage->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    GQTranslatorManager *languages = GQTranslatorManager::instance();
    languages->setCatalogueBase(variant.catalogueBase);
    for (int i = 0; i < languages->languageCount(); ++i)
        ui->comboBoxLanguage->addItem(QIcon(), languages->languageName(i));
    // Adding the items and this call both fire the change slot, which returns at once because the
    // window is not yet visible, so nothing is saved or reloaded here.
    ui->comboBoxLanguage->setCurrentIndex(int(languages->language()));

    connect(ui->tabWidget, &QTabWidget::tabCloseRequested, this, &MainWindow::closeTab);

    if (variant.portField) {
        // The box's own completer would extend a whole address into a longer one of the list.
        auto *completer = new AddressCompleter(ui->comboBoxIP->model(), ui->comboBoxIP);
        // Inline completion writes the rest of the first match into the edit itself, selected,
        // instead of opening a popup.
        completer->setCompletionMode(QCompleter::InlineCompletion);
        completer->setCaseSensitivity(Qt::CaseInsensitive);
        ui->comboBoxIP->setCompleter(completer);
    }

    // Fills the box at start: a fixed list at once, or a port-list search whose result arrives
    // later through the queued delivery.
    on_pushButtonRefresh_clicked();

    // At this point versionTitle is still empty, so retranslate leaves the form's title alone; the
    // title is set at the end of the constructor.
    retranslate();

    if (!variant.lastConnectionGroup.isEmpty()) {
        QSettings settings(testerSettingsPath(), QSettings::IniFormat);
        settings.beginGroup(variant.lastConnectionGroup);
        const QString ip = settings.value(shellsettings::LastAddress).toString();
        if (!ip.isEmpty()) {
            // A saved address may not be among the entries the box has now, and then only its text
            // is restored.
            const int index = ui->comboBoxIP->findText(ip, Qt::MatchExactly);
            if (index >= 0) {
                ui->comboBoxIP->setCurrentIndex(index);
            } else {
                // Deferred by 100 ms into the event loop. Index -1 leaves no entry chosen, so the
                // edit shows exactly the saved text, and deselect keeps the first keystroke from
                // replacing it.
                QTimer::singleShot(100, this, [this, ip] {
                    ui->comboBoxIP->setCurrentIndex(-1);
                    ui->comboBoxIP->setEditText(ip);
                    if (QLineEdit *edit = ui->comboBoxIP->lineEdit())
                        edit->deselect();
                });
            }
        }
        // The port is restored even when no address was saved; in builds without a port field the
        // edit is off the window but still exists.
        ui->lineEditPort->setText(settings.value(shellsettings::LastPort).toString());
    }

    QString title = QStringLiteral("KAVRO AppVer:") + QCoreApplication::applicationVersion();
    const QString libraryVersion = QString::fromStdString(
        loadedModuleVersion(moduleFileName(variant.libraryName.toStdString())));
    if (!libraryVersion.isEmpty())
        title += QStringLiteral("  DllVer:") + libraryVersion;
    versionTitle = title;
    setWindowTitle(title);
}

MainWindow::~MainWindow()
{
    // A search still running delivers to nobody from now on; its probe (one discovery pass
    // at most) is waited for, since it may still use this window.
    gate->close();
    SearchGate::waitForWorkers(std::chrono::milliseconds(3000));
    // The panels close their cards as they go.
    while (ui->tabWidget->count() > 0) {
        // Index 0 each time, since the remaining tabs shift down; each page leaves the tab widget
        // before it is deleted, so the tab widget never holds a freed page.
        QWidget *panel = ui->tabWidget->widget(0);
        ui->tabWidget->removeTab(0);
        delete panel;
    }
    // Deleted last, because the loop above still reads ui->tabWidget.
    delete ui;
}

QComboBox *MainWindow::connectionBox() const
{
    return ui->comboBoxIP;
}

int MainWindow::cardNumberFor(const QString &key)
{
    std::lock_guard<std::mutex> lock(cardNumbersMutex);
    // A key seen before keeps its number, so opening the same connection again gives the same
    // comno.
    const auto it = cardNumbers.constFind(key);
    if (it != cardNumbers.constEnd())
        return it.value();
    using kavro::cardfacts::kCardSlots;
    // Marks the numbers in use and takes the lowest free one: with 0, 1 and 3 taken, the scan
    // gives 2. Stored numbers outside the slot range mark nothing, and a -1 result is not stored.
    bool taken[kCardSlots] = {};
    for (int n : cardNumbers)
        if (n >= 0 && n < kCardSlots)
            taken[n] = true;
    for (int n = 0; n < kCardSlots; ++n) {
        if (!taken[n]) {
            cardNumbers.insert(key, n);
            return n;
        }
    }
    return -1;
}

KAVROWidget *MainWindow::panelFor(int comno) const
{
    for (int i = 0; i < ui->tabWidget->count(); ++i) {
        auto *panel = qobject_cast<KAVROWidget *>(ui->tabWidget->widget(i));
        if (panel && panel->comno() == comno)
            return panel;
    }
    return nullptr;
}

void MainWindow::retranslate()
{
    ui->retranslateUi(this);
    // The caption pass puts back the form's bare title; the versions are no text to translate.
    if (!versionTitle.isEmpty())
        setWindowTitle(versionTitle);
    // The variant's caption replaces the form's label text; tr looks it up in the MainWindow
    // context, so the catalogue must hold it there.
    if (variant.portCaption)
        ui->label->setText(tr(variant.portCaption));
    GQTranslatorManager *languages = GQTranslatorManager::instance();
    // The items are set from the manager's untranslated names, looked up in the
    // GQTranslatorManager context, so each shows in the current language whatever language the box
    // was filled in.
    for (int i = 0; i < ui->comboBoxLanguage->count(); ++i)
        ui->comboBoxLanguage->setItemText(
            i, QCoreApplication::translate("GQTranslatorManager",
                                           languages->languageName(i).toUtf8().constData()));
    // The box keeps the minimum of the language it was first shown in, and the bar is short of
    // room in English: without a minimum of the current items it is squeezed below them.
    ui->comboBoxLanguage->setMinimumWidth(ui->comboBoxLanguage->sizeHint().width());
    if (ui->tabWidget->count() == 0)
        ui->stackedWidget->setCurrentIndex(0);
}

void MainWindow::changeEvent(QEvent *event)
{
    // Installing or removing a translator sends this event to each widget, so a language switch
    // reaches the window here.
    if (event->type() == QEvent::LanguageChange)
        retranslate();
    QMainWindow::changeEvent(event);
}

void MainWindow::on_comboBoxLanguage_currentIndexChanged(int)
{
    // Filling the box and the constructor's setCurrentIndex fire this slot before the window
    // shows; returning then keeps start-up from rewriting the settings file or loading the
    // language a second time.
    if (!isVisible())
        return;
    const int index = ui->comboBoxLanguage->currentIndex();
    {
        // In its own scope, so the QSettings is destroyed and writes the value out before
        // setLanguage sets off the retranslation.
        QSettings settings(testerSettingsPath(), QSettings::IniFormat);
        settings.setValue(shellsettings::Language, index);
    }
    GQTranslatorManager::instance()->setLanguage(index);
}

void MainWindow::openCard(const QString &portText, int comno, const QString &title)
{
    // The library opens the card before any panel exists; on failure its error text is shown and
    // no tab is added.
    const int result = iolb_board_open(portText.toLocal8Bit().constData(), quint16(comno));
    if (result != 0) {
        QMessageBox::critical(nullptr, tr("Failed to open"), errorText(result));
        return;
    }
    // A card already shown under this comno gets no second tab, though the open call above is
    // still made for it.
    if (panelFor(comno))
        return;
    // Once added, the panel belongs to the tab widget; the caller picks the tab title.
    auto *panel = new KAVROWidget(comno, variant.panel, this);
    ui->tabWidget->addTab(panel, QIcon(variant.tabIcon), title);
    ui->stackedWidget->setCurrentIndex(1);
}

int MainWindow::cardNumberOf(const QString &field, const QString &key)
{
    // In builds with a fixed port text the field itself is the number, so "3" gives comno 3 and a
    // non-numeric field gives 0. The other builds map the connection key to an assigned number.
    return variant.fixedPortText.isEmpty() ? cardNumberFor(key) : field.toInt(nullptr, 10);
}

void MainWindow::on_pushButtonOpen_clicked()
{
    const QString field = ui->comboBoxIP->currentText();
    QString key = field;
    if (variant.portField) {
        const QString port = ui->lineEditPort->text();
        if (field.isEmpty()) {
            QMessageBox::critical(nullptr, tr("Error"), tr("The IP address cannot be empty."));
            return;
        }
        if (port.isEmpty()) {
            QMessageBox::critical(nullptr, tr("Error"), tr("The Port cannot be empty."));
            return;
        }
        // The network key joins address and port as "host:port", so one address on two ports gets
        // two card numbers.
        key += QLatin1Char(':') + port;
    } else if (field.isEmpty()) {
        QMessageBox::critical(nullptr, tr("Error"),
                              tr("Card number not selected. Please select a card number first."));
        return;
    }
    const int number = cardNumberOf(field, key);
    // Keyed builds pass the key as the port text and title the tab "number-field", so card 2 at
    // field A shows "2-A". Fixed builds pass the variant's port text and use the field alone as
    // the title.
    if (variant.fixedPortText.isEmpty())
        openCard(key, number, QString::number(number) + QLatin1Char('-') + field);
    else
        openCard(variant.fixedPortText, number, field);
    if (!variant.lastConnectionGroup.isEmpty()) {
        // Kept even when the open failed: the user typed it.
        QSettings settings(testerSettingsPath(), QSettings::IniFormat);
        settings.beginGroup(variant.lastConnectionGroup);
        settings.setValue(shellsettings::LastAddress, field);
        settings.setValue(shellsettings::LastPort, ui->lineEditPort->text());
    }
}

void MainWindow::on_pushButtonClose_clicked()
{
    const QString field = ui->comboBoxIP->currentText();
    const QString key =
        variant.portField ? field + QLatin1Char(':') + ui->lineEditPort->text() : field;
    // Uses the same key rule as opening, so the number found is the one open used. A key never
    // opened is given a fresh number here too, and that number matches no tab.
    const int number = cardNumberOf(field, key);
    for (int i = 0; i < ui->tabWidget->count(); ++i) {
        auto *panel = qobject_cast<KAVROWidget *>(ui->tabWidget->widget(i));
        if (panel && panel->comno() == number) {
            // Only the first matching tab is removed, and the key keeps its number in cardNumbers.
            ui->tabWidget->removeTab(i);
            delete panel;
            break;
        }
    }
    if (ui->tabWidget->count() == 0)
        ui->stackedWidget->setCurrentIndex(0);
}

void MainWindow::closeTab(int index)
{
    auto *panel = qobject_cast<KAVROWidget *>(ui->tabWidget->widget(index));
    if (!panel)
        return;
    // Only keyed builds hand out numbers, so only they give one back; the next open of any key can
    // then take the freed number.
    if (variant.fixedPortText.isEmpty()) {
        std::lock_guard<std::mutex> lock(cardNumbersMutex);
        for (auto it = cardNumbers.begin(); it != cardNumbers.end(); ++it) {
            if (it.value() == panel->comno()) {
                cardNumbers.erase(it);
                break;
            }
        }
    }
    ui->tabWidget->removeTab(index);
    delete panel;
    if (ui->tabWidget->count() == 0)
        ui->stackedWidget->setCurrentIndex(0);
}

void MainWindow::on_pushButtonRefresh_clicked()
{
    // With a fixed port list no search is needed, and the box is refilled at once.
    if (!variant.fixedPorts.isEmpty()) {
        ui->comboBoxIP->clear();
        ui->comboBoxIP->addItems(variant.fixedPorts);
        return;
    }
    // false selects the variant's port-list search, whose result goes to portListDelivered.
    startSearch(ui->pushButtonRefresh, tr(variant.portListSearchText), false);
}

void MainWindow::on_pushButtonSearch_clicked()
{
    // true selects the card search, whose result goes to cardSearchDelivered.
    startSearch(ui->pushButtonSearch, tr("Searching for KAVRO..."), true);
}

void MainWindow::startSearch(QPushButton *button, const QString &label, bool cardSearch)
{
    // The button stays disabled until finishSearch, so the same search cannot run twice at once.
    button->setEnabled(false);
    // Shared by the cancel handler, the worker's search it is passed to, and the delivery slot,
    // which drops a cancelled result.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto *dialog = new SimpleProgressDialog(label, tr("Cancel"), 0, 0, this);
    dialog->setWindowModality(Qt::WindowModal);
    connect(
        dialog->cancelButton, &QPushButton::clicked, dialog->cancelButton,
        [dialog, flag] {
            flag->exchange(true);
            dialog->messageLabel->setText(tr("Cancelling operation..."));
            dialog->cancelButton->setEnabled(false);
        },
        Qt::DirectConnection);
    dialog->show();

    // Counted before the thread starts, so the destructor's waitForWorkers sees the search even if
    // the thread has not run yet.
    SearchGate::workerStarted();
    const SearchFunction search = cardSearch ? variant.cardSearch : variant.portListSearch;
    // The capture holds its own shared pointer to the gate, which keeps the gate alive after the
    // window is gone; once detached, the thread is tracked only by the worker count.
    std::thread([window = this, gate = gate, dialog, flag, cardSearch, search] {
        // The window waits for running workers before it goes, so it outlives the probe;
        // the delivery goes through the gate, which the window has closed by then.
        const SearchResult result = search(*window, *flag);
        gate->withWindow([&](MainWindow &w) {
            // Each delivery drops every earlier updatePortsUI connection and connects only this
            // search's slot, so one emit reaches one slot; the queued connection runs that slot on
            // the window's thread.
            QObject::disconnect(&w, &MainWindow::updatePortsUI, nullptr, nullptr);
            QObject::connect(&w, &MainWindow::updatePortsUI, &w,
                             cardSearch ? &MainWindow::cardSearchDelivered
                                        : &MainWindow::portListDelivered,
                             Qt::QueuedConnection);
            emit w.updatePortsUI(dialog, result.ports, result.okPorts, flag);
        });
        // Reported only after delivery, so waitForWorkers returns after the worker is done with
        // the window.
        SearchGate::workerFinished();
    }).detach();
}

void MainWindow::finishSearch(SimpleProgressDialog *dialog, QPushButton *button)
{
    // Hidden now: a message box that follows runs its own event loop, in which the deferred
    // deletion does not happen, and would show above the dialog until it is answered.
    dialog->hide();
    dialog->deleteLater();
    button->setEnabled(true);
}

void MainWindow::portListDelivered(SimpleProgressDialog *dialog, QStringList ports, QString,
                                   std::shared_ptr<std::atomic<bool>> cancelFlag)
{
    // A cancelled list search leaves the box as it is.
    if (!cancelFlag->load()) {
        ui->comboBoxIP->clear();
        ui->comboBoxIP->addItems(ports);
    }
    finishSearch(dialog, ui->pushButtonRefresh);
}

void MainWindow::cardSearchDelivered(SimpleProgressDialog *dialog, QStringList ports,
                                     QString okPorts, std::shared_ptr<std::atomic<bool>> cancelFlag)
{
    // When cancelled, the box is left unchanged and no message box is shown.
    if (cancelFlag->load()) {
        finishSearch(dialog, ui->pushButtonSearch);
        return;
    }
    ui->comboBoxIP->clear();
    ui->comboBoxIP->addItems(ports);
    // Selects the first found entry so the field shows it.
    if (!ports.isEmpty())
        ui->comboBoxIP->setCurrentIndex(0);
    finishSearch(dialog, ui->pushButtonSearch);
    // Runs after finishSearch has hidden the dialog. okPorts holds the found cards' text; with
    // none, the variant decides between an error box and an information box.
    if (!okPorts.isEmpty()) {
        QMessageBox::information(nullptr, tr("Information"),
                                 tr("The board number of the KAVRO card has been found:\n\r") +
                                     okPorts);
    } else if (variant.notFoundIsError) {
        QMessageBox::critical(nullptr, tr("Error"), tr("KAVRO card not found!"));
    } else {
        QMessageBox::information(nullptr, tr("Information"), tr("KAVRO card not found!"));
    }
}
