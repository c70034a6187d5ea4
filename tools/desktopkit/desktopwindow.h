#ifndef DESKTOPWINDOW_H
#define DESKTOPWINDOW_H

#include <QMainWindow>

class CurveWidget;
class ModulePage;
class QTabWidget;
class QTableView;
class QTreeView;
class ResultsModel;
class SettingsModel;

// One window over the installation that Profile::instance() has open: the typed settings as a
// property tree (edits are saved), the results of the data database, coloured as the settings
// say, and the clotting curve of the selected result; and on a second page the device's modules
// (ModulePage), whose line is opened when the page is first shown.
class DesktopWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit DesktopWindow(QWidget *parent = nullptr);

    void selectResult(int row);
    // Shows the modules page; the first time, it connects to the address in its field.
    void showModules();

    QTreeView *settingsView() const { return m_settingsView; }
    QTableView *resultsView() const { return m_resultsView; }
    CurveWidget *curveWidget() const { return m_curveWidget; }
    SettingsModel *settingsModel() const { return m_settings; }
    ResultsModel *resultsModel() const { return m_results; }
    ModulePage *modulePage() const { return m_modulePage; }
    QTabWidget *pages() const { return m_pages; }

private:
    void showCurve();

    SettingsModel *m_settings;
    ResultsModel *m_results;
    QTreeView *m_settingsView;
    QTableView *m_resultsView;
    CurveWidget *m_curveWidget;
    ModulePage *m_modulePage;
    QTabWidget *m_pages;
    bool m_modulesStarted = false;
};

#endif // DESKTOPWINDOW_H
