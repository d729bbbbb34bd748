// The line recorder's recovery file and what it tells the user over the chart: chunks a load
// dropped, samples that found no memory, a recovery file that cannot be written.
#include <QPainter>

#include "base/app_context.h"
#include "recorder/line_recorder_window.h"
#include "recorder/recording_file.h"
#include "ui/drawing_helpers.h"

void LineRecorderWindow::NoteLoad(const RecordingLoadReport& report)
{
    const int dropped = report.chunksSkipped + report.chunksDropped + report.chunksDamaged;
    // With nothing dropped an earlier notice stays; a caller that wants it gone clears it first,
    // as LoadRecordingCommand does.
    if (dropped == 0)
        return;
    notice_ = base::GetLanguageIndex() == 0
                  ? QString::fromUtf8("%1 Bl\u00f6cke der Aufzeichnung nicht geladen").arg(dropped)
                  : QString::fromUtf8("%1 chunks of the recording not loaded").arg(dropped);
    (void)BeepFailure();
    // A refresh is enough because PaintNotice draws over the back buffer, which itself need not be
    // rendered again.
    state_ |= kRecorderRefresh;
    update();
}

void LineRecorderWindow::StartRecovery()
{
    // An existing journal is kept, so this can be called again after a later load or save, which
    // gives a failed opening another chance.
    if (!options_.useDefaultRecording || journal_ || defaultPath_.fullPath.empty())
        return;
    auto journal =
        std::make_unique<RecoveryJournal>(RecoveryPathFor(defaultPath_), options_.recoveryFlush);
    const Result opened = journal->OpenAndReplay(channels_);
    if (!journal->IsOpen())
        return; // another program records into it, or it cannot be made: no recovery file
    if (opened == E_OUTOFMEMORY) {
        notice_ =
            base::GetLanguageIndex() == 0
                ? QString::fromUtf8("Kein Speicher: Messwerte nur in der Wiederherstellungsdatei")
                : QString::fromUtf8("Out of memory: samples kept in the recovery file only");
        (void)BeepFailure();
    }
    // Taken after OpenAndReplay, so the marks describe the stores as the replay left them.
    journal->Start(RecoveryJournal::TakeMarks(channels_));
    // The sink keeps the raw pointer. Moving the unique_ptr below hands over ownership without
    // moving the journal, so the pointer stays valid.
    channels_.SetUnheldSink(&RecoveryJournal::UnheldSink, journal.get());
    journal_ = std::move(journal);
    if (recording_)
        recording_->SetObserver(journal_.get());
    state_ |= kRecorderRender;
}

void LineRecorderWindow::CheckRecordingHealth()
{
    const uint64_t unheld = channels_.UnheldSamples();
    const bool writeFailing = journal_ && journal_->WriteFailing();
    // RunFeedTicks calls this at every wake; without this exit each one would rebuild the text and
    // repaint.
    if (unheld == unheldShown_ && writeFailing == writeFailureShown_)
        return;
    // The beep marks the start of a shortage: a count going from 0 to 5 sounds, from 5 to 9 just
    // rewrites the text.
    const bool news = unheld > unheldShown_ && unheldShown_ == 0;
    // New unheld samples take precedence over a failing recovery file when both turn up in one
    // call.
    if (unheld > unheldShown_) {
        const QString n = QString::number(unheld);
        notice_ = base::GetLanguageIndex() == 0
                      ? (journal_ ? QString::fromUtf8("Kein Speicher: %1 Messwerte nur in der "
                                                      "Wiederherstellungsdatei")
                                  : QString::fromUtf8("Kein Speicher: %1 Messwerte verloren"))
                            .arg(n)
                      : (journal_ ? QString::fromUtf8(
                                        "Out of memory: %1 samples kept in the recovery file only")
                                  : QString::fromUtf8("Out of memory: %1 samples lost"))
                            .arg(n);
    } else if (writeFailing) {
        notice_ =
            base::GetLanguageIndex() == 0
                ? QString::fromUtf8("Die Wiederherstellungsdatei kann nicht geschrieben werden")
                : QString::fromUtf8("The recovery file cannot be written");
    }
    if (news || (writeFailing && !writeFailureShown_))
        (void)BeepFailure();
    unheldShown_ = unheld;
    writeFailureShown_ = writeFailing;
    state_ |= kRecorderRefresh;
    update();
}

// Runs on the widget's painter after the back buffer was drawn, so the notice does not get into
// the image CopyPicture takes.
void LineRecorderWindow::PaintNotice(QPainter& painter) const
{
    if (notice_.isEmpty())
        return;
    // The font's bounding rectangle is relative to the baseline and starts above zero; the final
    // shift by the ascent brings the box down to about four pixels below the paper's top.
    const QRect box = painter.fontMetrics()
                          .boundingRect(notice_)
                          .translated(layout_.paper.left + 6, layout_.paper.top + 6)
                          .adjusted(-4, -2, 4, 2)
                          .translated(0, painter.fontMetrics().ascent());
    painter.save();
    painter.fillRect(box, QColor(255, 255, 224));
    painter.setPen(QColor(160, 0, 0));
    // A one-pixel outline extends one pixel past the rectangle's size, so it is shrunk to stay on
    // the filled box.
    painter.drawRect(box.adjusted(0, 0, -1, -1));
    painter.drawText(box, Qt::AlignCenter, notice_);
    painter.restore();
}
