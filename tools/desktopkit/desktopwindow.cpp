/*
 * Builds the main window as two tabs. The results tab holds the settings tree on the left and, on
 * the right, the results table above the curve of the selected result. The second tab is the
 * module page. The models have the window as parent; the splitters and tabs reparent the views.
 * The profile must already be open, because the constructor reads its hospital and working
 * directory.
 */
#include "desktopwindow.h"

#include "curvewidget.h"
#include "modulepage.h"
#include "resultsmodel.h"
#include "settingsmodel.h"

#include <profile.h>

#include <QDir>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QSplitter>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableView>
#include <QTreeView>

DesktopWindow::DesktopWindow(QWidget *parent)
    : QMainWindow(parent)
    , m_settings(new SettingsModel(this))
    , m_results(new ResultsModel(this))
    , m_settingsView(new QTreeView)
    , m_resultsView(new QTableView)
    , m_curveWidget(new CurveWidget)
    , m_modulePage(new ModulePage)
    , m_pages(new QTabWidget)
{
    Profile &profile = Profile::instance();
    // The title falls back to "no hospital set" when the profile has none.
    setWindowTitle(tr("vycore desktop example: %1").arg(profile.hospital(tr("no hospital set"))));

    m_settingsView->setModel(m_settings);
    m_settingsView->setAlternatingRowColors(true);
    m_settingsView->setEditTriggers(QAbstractItemView::DoubleClicked
                                    | QAbstractItemView::EditKeyPressed
                                    | QAbstractItemView::SelectedClicked);
    m_settingsView->expandAll();
    m_settingsView->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);

    // Loaded before the view gets the model, so resizeColumnsToContents() below measures the real
    // rows.
    m_results->reload();
    m_resultsView->setModel(m_results);
    m_resultsView->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_resultsView->setSelectionMode(QAbstractItemView::SingleSelection);
    m_resultsView->verticalHeader()->hide();
    m_resultsView->horizontalHeader()->setStretchLastSection(true);
    m_resultsView->resizeColumnsToContents();
    // Connected after setModel(), which is what creates the view's selection model.
    connect(m_resultsView->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            &DesktopWindow::showCurve);
    // A changed marker may make the result texts wider.
    connect(m_results, &ResultsModel::dataChanged, m_resultsView,
            [this] { m_resultsView->resizeColumnToContents(ResultsModel::ResultColumn); });

    auto *right = new QSplitter(Qt::Vertical);
    right->addWidget(m_resultsView);
    right->addWidget(m_curveWidget);
    right->setStretchFactor(0, 2);
    right->setStretchFactor(1, 3);
    auto *splitter = new QSplitter(Qt::Horizontal);
    splitter->addWidget(m_settingsView);
    splitter->addWidget(right);
    splitter->setStretchFactor(0, 2);
    splitter->setStretchFactor(1, 3);
    // 430 + 770 = 1200, the window width set by resize() below.
    splitter->setSizes({430, 770});
    right->setSizes({300, 420});
    m_pages->addTab(splitter, tr("Results"));
    m_pages->addTab(m_modulePage, tr("Modules"));
    connect(m_pages, &QTabWidget::currentChanged, this, [this] {
        // m_modulesStarted makes the page connect only on its first showing, however often the
        // tabs are switched.
        if (m_pages->currentWidget() != m_modulePage || m_modulesStarted)
            return;
        m_modulesStarted = true;
        m_modulePage->connectTo(m_modulePage->address());
    });
    setCentralWidget(m_pages);

    statusBar()->showMessage(
        tr("Installation: %1").arg(QDir::toNativeSeparators(profile.workdir().absolutePath())));
    resize(1200, 760);
}

void DesktopWindow::selectResult(int row)
{
    m_resultsView->selectRow(row);
    // setCurrentIndex emits currentRowChanged only when the row changes, so showCurve() is also
    // called directly for a row that is already current.
    m_resultsView->setCurrentIndex(m_results->index(row, ResultsModel::ResultColumn));
    showCurve();
}

void DesktopWindow::showModules()
{
    m_pages->setCurrentWidget(m_modulePage);
}

void DesktopWindow::showCurve()
{
    const int row = m_resultsView->currentIndex().row();
    const AnalysisResult result = m_results->result(row);
    m_curveWidget->setCurve(result.curve(), m_results->title(row));
}
